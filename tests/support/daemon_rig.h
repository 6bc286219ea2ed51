// A broker, a settings service and the daemon on the sim board under a temporary root,
// started together and ready: the daemon subscribed to its command topic, the test's
// client connected. The preamble of the tests that drive the whole daemon.
//
//   DaemonRig rig({.id = "RC020200000052", .settings = R"({"errCode":0,"data":{"shot_speed":0.5}})"});
//   ASSERT_TRUE(rig.start());
//   ASSERT_TRUE(rig.commands_count(pin_command(27, 1), [&] { return ...rig.daemon->trace()...; }));
//
// Members are public, for what a test does beyond the preamble: rig.root, rig.broker,
// rig.app, rig.daemon (DaemonProcess), rig.service (the settings service, when answered).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/http_server.h"
#include "support/tempdir.h"

class DaemonRig {
public:
    struct Options {
        std::string id = "RC010100000001";  // written to <root>/Deviceld.txt unless the root has one
        std::string version{};  // <root>/version.conf, when not empty
        // The settings service's answer (status 200) to every request; none: no service
        // (the daemon's default, a port nothing listens on).
        std::optional<std::string> settings{};
        std::vector<std::string> env{};  // more for the daemon, after the broker's and the service's
        std::vector<std::string> subscribe{};  // topics the client takes before the daemon starts
        Broker::Options broker{};
    };

    DaemonRig() : DaemonRig(Options{}) {}
    explicit DaemonRig(Options options);
    DaemonRig(const DaemonRig&) = delete;
    DaemonRig& operator=(const DaemonRig&) = delete;

    // Broker, service and client, then the daemon, until it has subscribed.
    ::testing::AssertionResult start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The daemon on this ID (from then on the rig's ID), until it has subscribed to its
    // command topic; the other parts first if they are not up yet. Again on the same root,
    // it is the reboot after an ID change: the old process ends, a fresh one with a fresh
    // trace starts.
    ::testing::AssertionResult start_daemon(const std::string& id,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Publishes the command on the rig's command topic every 100 ms until seen() holds: the
    // daemon drops commands for its first seconds (the stale-message window).
    ::testing::AssertionResult commands_count(const std::string& command, const std::function<bool()>& seen,
                                              std::chrono::milliseconds limit = std::chrono::seconds(15));

    const std::string& id() const { return id_; }
    std::string command_topic() const;  // "app2dev/" + id()
    // What the daemon is started with besides DaemonProcess's defaults.
    std::vector<std::string> daemon_env() const;

private:
    ::testing::AssertionResult start_parts(const std::string& id);

    Options options_;
    std::string id_;
    bool parts_started_ = false;

public:
    TempDir root;
    Broker broker;
    std::unique_ptr<HttpServer> service;
    TestClient app;
    std::unique_ptr<DaemonProcess> daemon;
};
