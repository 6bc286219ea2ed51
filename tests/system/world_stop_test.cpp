// The daemon on the simulated world: after the last command every machine stands still
// within the watchdog's half second plus the coast that its own body adds once its outputs
// are at rest (measured on the world alone).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>
#include <string>

#include "actuation/models.h"
#include "common/protocol.h"
#include "support/broker.h"
#include "support/daemon.h"
#include "support/http_server.h"
#include "support/scenario.h"
#include "support/stopping.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace {

class StandsStill : public ::testing::TestWithParam<const char*> {};

TEST_P(StandsStill, WithinTheWatchdogAndItsOwnCoastAfterTheLastCommand)
{
    const ModelProfile& m = *model_by_key(GetParam());
    const StopRun run = drive_then_cut(m, LinkCut::Publisher, 1.0);
    ASSERT_TRUE(run.stood) << run.why;
    EXPECT_GT(run.speed_mps, 0.2) << "it never drove";
    // The outputs keep driving until the watchdog's stop on its fifth 100 ms tick, about
    // 0.45 s after the last command; from there the world alone says how long it coasts.
    const Coast coast = coast_after_stop(m, 1.0 + 0.45);
    std::printf("model %s: still %.3f s and %.3f m after the last command; coast %.3f s, %.3f m\n", m.key,
                run.after_s, run.after_m, coast.s, coast.m);
    EXPECT_GE(run.after_s, coast.s + 0.35);
    EXPECT_LE(run.after_s, coast.s + 0.75);  // the stop's tick and the world's 100 ms step, with some slack
}

INSTANTIATE_TEST_SUITE_P(Models, StandsStill, ::testing::Values("0101", "0102", "0201", "0202", "0301"),
                         [](const auto& info) { return std::string("model_") + info.param; });

// A small pack drained by driving: the next report at rest finds it under the warning
// level and the alarm lights its lamp, where the full pack before the drive raised nothing.
TEST(WorldBattery, DrivingDrainsThePackUntilTheAlarmFires)
{
    HttpServer settings([](const HttpRequest&) {
        return reply(200, R"({"errCode":0,"errMsg":"ok","data":{"enable_buzzer":true,"warn_voltage":11.1,)"
                          R"("err_voltage":10.5,"shot_speed":0.7}})");
    });
    TempDir root;
    const std::string id = "RC010100000061";
    root.write("Deviceld.txt", id + "\n");
    Broker broker;
    ASSERT_TRUE(broker.start());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    std::vector<std::string> env = broker.daemon_env();
    // 36 ampere-seconds: at 4.5 A about 8 s of full throttle empty it.
    env.insert(env.end(), {"RCNODE_SIM_WORLD=on", "RCNODE_SIM_BATTERY_AH=0.01",
                           "RCNODE_SETTINGS_URL=" + settings.url("/api/v1/device/config")});
    DaemonProcess d(root.path(), env);
    ASSERT_TRUE(d.wait_for_log(R"("V:":"12.)", 10s)) << d.log_text();  // a full pack at rest
    const std::string topic = protocol::command_topic(id);
    const std::string full = full_ahead(*model_by_key("0101")).front();
    ASSERT_TRUE(publish_until(app, topic, full, [&] { return d.log_count("message_type: 3") > 0; }))
        << d.log_text();
    EXPECT_EQ(d.log_count("电压警告") + d.log_count("换电警告"), 0);
    // Drive until the pack under load reads well below the warning level: at rest it
    // comes back by its 0.16 V of load and some polarisation, to under 11.1 V still.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    bool low = false;
    while (!low && std::chrono::steady_clock::now() < deadline) {
        app.publish(topic, full);
        std::this_thread::sleep_for(50ms);
        for (const TraceEvent& e : trace_ops(d.trace(), trace_op::kWorld))
            low = low || (e.volts && *e.volts < 10.7);
    }
    ASSERT_TRUE(low) << "the pack never sagged under 10.7 V";
    ASSERT_TRUE(poll_until([&] { return d.log_count("电压警告") + d.log_count("换电警告") > 0; }, 8s)) << d.log_text();
    EXPECT_TRUE(last_event(d.trace(), is_write("digitalWrite", 16, 1)).has_value());
}

}  // namespace
