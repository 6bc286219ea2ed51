// Every machine seen on the broker: its availability (dev2app/ID/status) and its last
// telemetry report (dev2app/ID), for the fleet page and /metrics.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "console.h"

namespace console::web {

class Fleet {
public:
    static constexpr double kStaleS = 10;  // three reports missed
    static constexpr size_t kRowsMax = 10000;  // IDs past it are not kept: memory stays bounded

    struct Thresholds {
        double warn = 0, change = 0;
    };
    struct Counters {
        unsigned long long sent = 0, refused = 0;
        int streams = 0;
    };

    // A message on dev2app/#; false when it is neither of a machine's topics.
    bool message(const std::string& topic, const std::string& payload, double now);
    void thresholds(const std::string& id, Thresholds t);
    // The IDs seen that have no thresholds yet (their model judges its battery) and are due
    // to be asked at `now`; each is given once until it is answered or missed.
    std::vector<std::string> wanting_thresholds(double now);
    // The service did not answer for id: it is due again at `again`.
    void thresholds_missed(const std::string& id, double again);

    // Said not offline, reporting lately, and said online or reporting.
    bool online(const std::string& id, double now) const;
    // The page's JSON: {"stale_after":10,"machines":[...]}.
    std::string json(double now) const;
    // The Prometheus text exposition.
    std::string metrics(double now, const Counters& c) const;

private:
    struct Row {
        std::string model, name, state, version, ip;
        std::optional<double> V, I, T;
        double last_report = -1;
        bool judged = false;  // its model runs the battery alarm
        std::optional<Thresholds> limits;
        bool asked = false;
        double ask_after = 0;  // a missed answer is asked again from then on
    };
    static std::string alarm(const Row& r);

    mutable std::mutex mutex_;
    std::map<std::string, Row> rows_;
};

}  // namespace console::web
