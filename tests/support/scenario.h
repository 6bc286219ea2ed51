// Small pieces that the whole-daemon scenarios share: finding writes in the trace,
// publishing a command until it takes effect, and reading a telemetry report.
//
//   auto seen = [&] { return last_event(d.trace(), is_write("pwmWrite", 21, 70), t0).has_value(); };
//   ASSERT_TRUE(publish_until(app, "app2dev/RC010100000001", kDrive, seen));
//   EXPECT_EQ(report_text(app.messages().at(0).payload, "ID"), "app2dev/RC010100000001");
#pragma once

#include <cjson/cJSON.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/protocol.h"
#include "support/broker.h"
#include "support/poll.h"
#include "support/trace.h"

using TraceMatch = std::function<bool(const TraceEvent&)>;

// An event of this op on this pin, with this value when one is given.
inline TraceMatch is_write(std::string op, int pin, std::optional<int> value = std::nullopt)
{
    return [op = std::move(op), pin, value](const TraceEvent& e) {
        return e.op == op && e.pin == pin && (!value || e.value == value);
    };
}

// The events that change or configure an output: what a model's set-up and stop do.
inline std::vector<TraceEvent> output_ops(const std::vector<TraceEvent>& ev)
{
    return trace_ops(ev, {trace_op::kPinMode, trace_op::kDigitalWrite, trace_op::kPwmWrite, trace_op::kPwmSetClock,
                          trace_op::kPwmSetRange, trace_op::kSoftPwmCreate, trace_op::kSoftPwmWrite});
}

// Time of the first / last matching event later than `after`.
inline std::optional<double> first_event(const std::vector<TraceEvent>& ev, const TraceMatch& match, double after = 0)
{
    for (const TraceEvent& e : ev) {
        if (e.t > after && match(e))
            return e.t;
    }
    return std::nullopt;
}
inline std::optional<double> last_event(const std::vector<TraceEvent>& ev, const TraceMatch& match, double after = 0)
{
    std::optional<double> t;
    for (const TraceEvent& e : ev) {
        if (e.t > after && match(e))
            t = e.t;
    }
    return t;
}

// True when `wanted` appears in `events` in this order, other events allowed in between
// (another thread may write between two writes of a stop).
inline bool in_order(const std::vector<std::string>& events, const std::vector<std::string>& wanted)
{
    size_t at = 0;
    for (const std::string& e : events) {
        if (at < wanted.size() && e == wanted[at])
            ++at;
    }
    return at == wanted.size();
}

// Publishes the payload every 100 ms until seen() holds. Commands count only once the
// daemon is subscribed and its stale-message window (about 5 s from its start) is over.
inline bool publish_until(TestClient& app, const std::string& topic, const std::string& payload,
                          const std::function<bool()>& seen, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    return poll_until([&] { return app.publish(topic, payload) && seen(); }, limit, std::chrono::milliseconds(100));
}

// The text of a member of "body" in a telemetry report, "<none>" when absent.
inline std::string report_text(const std::string& payload, const char* name)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(payload.c_str()), &cJSON_Delete);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "body"), name);
    return cJSON_IsString(item) ? std::string(item->valuestring) : std::string("<none>");
}

// Messages received on this topic.
inline std::vector<Received> on_topic(const std::vector<Received>& messages, std::string_view topic)
{
    std::vector<Received> out;
    for (const Received& m : messages) {
        if (m.topic == topic)
            out.push_back(m);
    }
    return out;
}

// Command texts of the protocol (common/protocol.h).
using protocol::drive_command;
using protocol::pin_command;
using protocol::rename_command;
