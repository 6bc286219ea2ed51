// The running daemon when the link fails: the broker killed mid-stream and back after an
// outage, the broker restarting in a loop, a peer that takes the connection and never answers, one that hangs up right
// after accepting. Outputs must come to rest and stay there, the daemon must keep trying,
// and it must hold no more descriptors afterwards than before. RCNODE_SOAK=1 runs the
// long forms (a 30 s outage, 25 broker restarts, the library's own give-up on a silent
// peer, a minute of reconnects).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/broker.h"
#include "support/daemon.h"
#include "support/loopback_peer.h"
#include "support/poll.h"
#include "support/proc.h"
#include "support/scenario.h"
#include "support/tempdir.h"
#include "support/trace.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kId = "RC010100000001";
constexpr const char* kCommandTopic = "app2dev/RC010100000001";
// Car 0101, forward at val 60: pin 21 to 70; its stop puts pin 21 back to 75.
const std::string kDrive = drive_command(1, 60);
constexpr int kDriveValue = 70;
constexpr int kRestValue = 75;

std::vector<double> pin21_writes(const std::vector<TraceEvent>& ev, int value, double after = 0, double before = 1e300)
{
    std::vector<double> t;
    for (const TraceEvent& e : trace_ops(ev, "pwmWrite"))
        if (e.pin == 21 && e.value == value && e.t > after && e.t < before)
            t.push_back(e.t);
    return t;
}

// Descriptors other than sockets: what must not grow while the link comes and goes.
int non_socket_fds(pid_t pid) { return fd_count(pid) - socket_count(pid); }

// The least of a few readings 10 ms apart: a report holds a file or socket for a moment.
template <class F> int steady(F read)
{
    int least = read();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(10ms);
        least = std::min(least, read());
    }
    return least;
}

// Checks that over [from, to] nothing drove and the watchdog's stop ran on every tick.
void expect_at_rest(const std::vector<TraceEvent>& ev, double from, double to)
{
    EXPECT_TRUE(pin21_writes(ev, kDriveValue, from, to).empty()) << "driven while no command could arrive";
    std::vector<double> rests = pin21_writes(ev, kRestValue, from, to);
    ASSERT_FALSE(rests.empty());
    // Ticks every 100 ms; a loaded machine may stretch one, but the watchdog never waits
    // on the network.
    double gap = rests.front() - from;
    for (size_t i = 1; i < rests.size(); ++i)
        gap = std::max(gap, rests[i] - rests[i - 1]);
    gap = std::max(gap, to - rests.back());
    EXPECT_LT(gap, 0.6) << "the stop did not run on every tick";
}

class LinkFault : public ::testing::Test {
protected:
    void SetUp() override { root.write("Deviceld.txt", std::string(kId) + "\n"); }
    TempDir root;
};

TEST_F(LinkFault, BrokerKilledMidStreamRestsThenDrivesAgainAfterItReturns)
{
    const auto outage = soak_or(1500ms, 30000ms);
    Broker broker;
    ASSERT_TRUE(broker.start());
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();

    int fds_before = 0;
    int sockets_before = 0;
    double t_kill = 0;
    {
        TestClient app(broker);
        ASSERT_TRUE(app.connect());
        std::atomic<bool> streaming{true};
        std::thread stream([&] {
            while (streaming) {  // 10 commands a second, on through the outage
                app.publish(kCommandTopic, kDrive);
                std::this_thread::sleep_for(100ms);
            }
        });
        // Commands count once the stale-message window is over.
        const bool flowing =
            d.wait_for_trace([](const auto& ev) { return pin21_writes(ev, kDriveValue).size() >= 10; }, 15s);
        fds_before = steady([&] { return fd_count(d.pid()); });
        sockets_before = steady([&] { return socket_count(d.pid()); });
        t_kill = trace_now();
        broker.kill();
        std::this_thread::sleep_for(outage);  // the outage itself
        streaming = false;
        stream.join();
        ASSERT_TRUE(flowing) << d.log_text();
    }  // the publisher goes with its outage-time messages

    const double t_up = trace_now();
    std::vector<TraceEvent> ev = d.trace();
    const std::vector<double> drives = pin21_writes(ev, kDriveValue);
    ASSERT_FALSE(drives.empty());
    const double t_last = drives.back();
    EXPECT_LT(t_last, t_kill + 0.1) << "a command sent during the outage arrived";
    const std::vector<double> rests = pin21_writes(ev, kRestValue, t_last);
    ASSERT_FALSE(rests.empty()) << "outputs never came to rest";
    EXPECT_LE(rests.front() - t_last, 0.6) << "rest came late after the last command";
    expect_at_rest(ev, rests.front(), t_up);
    EXPECT_TRUE(d.running());

    ASSERT_TRUE(broker.start());
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    ASSERT_TRUE(app.subscribe("dev2app/RC010100000001"));
    const auto drove_since_up = [&] { return !pin21_writes(d.trace(), kDriveValue, t_up).empty(); };
    ASSERT_TRUE(poll_until([&] { return app.publish(kCommandTopic, kDrive) && drove_since_up(); }, 12s, 100ms))
        << d.log_text();
    EXPECT_LE(pin21_writes(d.trace(), kDriveValue, t_up).front() - t_up, 12.0);
    EXPECT_EQ(broker.subscriptions(kCommandTopic), 2);
    EXPECT_TRUE(app.wait_for([](const auto& m) { return !m.empty(); }, 5s)) << "telemetry did not resume";

    // The same descriptors as before the outage, the one broker connection among them.
    // (Polled: the address probe of each report holds a socket for a moment.)
    EXPECT_TRUE(poll_until(
        [&] {
            return fd_count(d.pid()) == fds_before && socket_count(d.pid()) == sockets_before &&
                   tcp_socket_count(d.pid()) == 1;
        },
        2s))
        << fd_count(d.pid()) << " descriptors, " << socket_count(d.pid()) << " sockets; before: " << fds_before << ", "
        << sockets_before;

    // The last command of the new stream is stopped in time as well.
    const double t_after = trace_now();
    ASSERT_TRUE(d.wait_for_trace([&](const auto& e) { return !pin21_writes(e, kRestValue, t_after).empty(); }, 2s));
    ev = d.trace();
    const double last = pin21_writes(ev, kDriveValue).back();
    EXPECT_LE(pin21_writes(ev, kRestValue, last).front() - last, 0.6);
}

TEST_F(LinkFault, BrokerRestartingInALoopLeavesDescriptorsAndMemoryFlat)
{
    const int rounds = soak_or(2, 25);  // each round waits out the 2 s reconnect delay
    Broker broker;
    ASSERT_TRUE(broker.start());
    DaemonProcess d(root.path(), broker.daemon_env());
    ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= 1; }, 10s)) << d.log_text();
    const int fds = steady([&] { return fd_count(d.pid()); });
    const long rss = rss_kb(d.pid());
    for (int round = 1; round <= rounds; ++round) {
        if (round % 2)
            broker.kill();
        else
            broker.stop();
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(poll_until([&] { return broker.subscriptions(kCommandTopic) >= round + 1; }, 15s))
            << "round " << round << "\n"
            << d.log_text();
    }
    EXPECT_EQ(d.log_count("[DEBUG] Connected to broker"), rounds + 1);
    EXPECT_TRUE(poll_until([&] { return fd_count(d.pid()) == fds && tcp_socket_count(d.pid()) == 1; }, 2s))
        << fd_count(d.pid()) << " descriptors, " << fds << " before";
    if (soak()) {
        EXPECT_LE(rss_kb(d.pid()) - rss, 512) << "kB grown over " << rounds << " restarts";
    }
    TestClient app(broker);
    ASSERT_TRUE(app.connect());
    const double t0 = trace_now();
    EXPECT_TRUE(poll_until(
        [&] { return app.publish(kCommandTopic, kDrive) && !pin21_writes(d.trace(), kDriveValue, t0).empty(); }, 5s,
        100ms));
}

struct PeerCase {
    const char* name;
    LoopbackPeer::Mode mode;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerFault : public LinkFault, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerFault, DaemonKeepsRetryingWithOutputsAtRest)
{
    LoopbackPeer peer(GetParam().mode);
    ASSERT_TRUE(peer.start());
    DaemonProcess d(root.path(), peer.daemon_env());
    ASSERT_TRUE(poll_until([&] { return peer.connects() >= 1; }, 10s)) << d.log_text();
    const double t0 = trace_now();
    const int fds0 = steady([&] { return non_socket_fds(d.pid()); });
    long rss0 = 0;

    if (GetParam().mode == LoopbackPeer::Mode::Silent) {
        if (!soak()) {
            // Held on an unanswered CONNECT; then the peer hangs up and the daemon dials again.
            std::this_thread::sleep_for(3s);
            EXPECT_EQ(peer.accepted(), 1);
            peer.drop_all();
        }
        // Long form: the library itself gives up after the keep-alive (60 s) without an answer.
        ASSERT_TRUE(poll_until([&] { return peer.connects() >= 2; }, soak_or(10s, 90s))) << d.log_text();
        EXPECT_EQ(d.log_count("Connected to broker"), 0);
    } else {
        // Every 2 s (the reconnect delay) a connection that is accepted and then lost.
        const int rounds = soak_or(3, 30);
        ASSERT_TRUE(poll_until([&] { return peer.connects() >= 2; }, 10s));
        rss0 = rss_kb(d.pid());
        ASSERT_TRUE(poll_until([&] { return peer.connects() >= rounds; }, soak_or(15s, 120s))) << d.log_text();
        EXPECT_GE(d.log_count("[DEBUG] Connected to broker"), rounds - 1);
        if (soak()) {
            EXPECT_LE(rss_kb(d.pid()) - rss0, 512) << "memory grew with the reconnects";
        }
    }
    const double t1 = trace_now();
    EXPECT_TRUE(d.running());
    expect_at_rest(d.trace(), t0, t1);
    EXPECT_TRUE(poll_until([&] { return non_socket_fds(d.pid()) == fds0; }, 2s))
        << non_socket_fds(d.pid()) << " vs " << fds0;
    EXPECT_LE(tcp_socket_count(d.pid()), 1);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerFault,
                         ::testing::Values(PeerCase{"never_answers_connect", LoopbackPeer::Mode::Silent},
                                           PeerCase{"closes_after_connack", LoopbackPeer::Mode::AckThenClose}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
