// The NEC sender read back from the sim trace with its timestamps, the hex split, and
// the receiver fed by a simulated input pin driven over time.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrared/infrared_gun.h"
#include "platform/sim.h"
#include "support/part_test.h"

namespace {

constexpr double kUs = 1e-6;
// A bit's space at least this long is a 1: every 1 space sleeps 1690 µs, and a 0 space
// (560 µs) would need to oversleep by more than 900 µs to reach it.
constexpr double kOneSpaceMin = 1500 * kUs;
// A 1 space oversleeping as far as a 0 may (940 µs) still ends before this.
constexpr double kOneSpaceMax = 2630 * kUs;

struct Level {
    double t;
    int value;
};

// The writes to the send pin, as (time, level).
std::vector<Level> send_levels(const SimRoot& root)
{
    std::vector<Level> out;
    for (const TraceEvent& e : trace_ops(root.trace(), "digitalWrite")) {
        if (e.pin == kIrSendPin)
            out.push_back({e.t, *e.value});
    }
    return out;
}

// The timings are wall-clock sleeps: a loaded machine can oversleep one by milliseconds
// and blur a 0 into a 1. A sleep is never short, so the frame is judged with each interval
// at its shortest over the attempts so far: every attempt must meet the lower bounds, and
// an upper bound fails only when the same interval overslept every time.
constexpr int kAttempts = 5;

std::vector<Level> shortest(const std::vector<Level>& so_far, const std::vector<Level>& w)
{
    if (so_far.size() != w.size() || w.empty())
        return w;
    std::vector<Level> out(w.size());
    out[0] = {0, w[0].value};
    for (size_t i = 0; i + 1 < w.size(); ++i)
        out[i + 1] = {out[i].t + std::min(so_far[i + 1].t - so_far[i].t, w[i + 1].t - w[i].t), w[i + 1].value};
    return out;
}

// Real-time scheduling for the calling thread while in scope, where the system allows
// it: then a busy machine no longer oversleeps the microsecond waits by milliseconds.
class RealtimeScope {
public:
    RealtimeScope()
    {
        pthread_getschedparam(pthread_self(), &policy_, &param_);
        sched_param rt{};
        rt.sched_priority = 1;
        raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &rt) == 0;
    }
    ~RealtimeScope()
    {
        if (raised_)
            pthread_setschedparam(pthread_self(), policy_, &param_);
    }

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool raised_ = false;
};

// Why the writes are not one frame of code ("" when they are).
std::string frame_fault(const std::vector<Level>& w, uint32_t code)
{
    if (w.size() != 68)
        return "writes: " + std::to_string(w.size());
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i].value != (i % 2 == 0 ? 1 : 0))
            return "level of write " + std::to_string(i);
    }
    auto length = [&](size_t i) { return w[i + 1].t - w[i].t; };
    auto at_least = [&](size_t i, double us) { return length(i) >= us * kUs; };
    if (!at_least(0, 9000) || !at_least(1, 4500) || length(0) >= 13500 * kUs || length(1) >= 9000 * kUs)
        return "leader " + std::to_string(length(0)) + " " + std::to_string(length(1));
    for (int bit = 31; bit >= 0; --bit) {
        size_t mark = 2 + 2 * (31 - bit);
        bool one = (code >> bit) & 1u;
        if (!at_least(mark, 560) || length(mark) >= kOneSpaceMin)
            return "mark of bit " + std::to_string(bit) + ": " + std::to_string(length(mark));
        const double space = length(mark + 1);
        if (!at_least(mark + 1, one ? 1690 : 560) || space >= (one ? kOneSpaceMax : kOneSpaceMin))
            return "space of bit " + std::to_string(bit) + ": " + std::to_string(length(mark + 1));
    }
    if (!at_least(66, 560))
        return "closing mark";
    return "";
}

class InfraredSend : public PartTest {
protected:
    InfraredSend() : PartTest(Start{.log = false}) {}
    void SetUp() override
    {
        PartTest::SetUp();
        infrared_Init();
    }
    // A fresh board for another try.
    void fresh()
    {
        root.reset_sim();
        infrared_Init();
    }
};

TEST_F(InfraredSend, FrameTimingOfTheTopBit)
{
    RealtimeScope realtime;
    std::string faults;
    std::vector<Level> best;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fresh();
        sendNEC(0x80000000u);
        const double done = trace_now();
        std::vector<Level> w = send_levels(root);
        if (!w.empty() && done - w.back().t < 0.5) {
            ADD_FAILURE() << "pause";
            return;
        }
        best = shortest(best, w);
        std::string fault = frame_fault(best, 0x80000000u);
        if (fault.empty())
            return;
        faults += fault + "\n";
    }
    ADD_FAILURE() << faults;
}

TEST_F(InfraredSend, HexStringGoesAsTwoFrames)
{
    RealtimeScope realtime;
    std::string faults;
    std::vector<Level> best;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        fresh();
        sendHexString("00FF00FF00FF00FF");
        std::vector<Level> w = send_levels(root);
        ASSERT_EQ(w.size(), 2 * 68u);
        best = shortest(best, w);
        const double pause = best[68].t - best[67].t;
        std::string fault = frame_fault({best.begin(), best.begin() + 68}, 0x00FF00FF) +
                            frame_fault({best.begin() + 68, best.end()}, 0x00FF00FF);
        if (fault.empty() && pause < 0.5)
            fault = "pause between the frames";
        if (fault.empty())
            return;
        faults += fault + "\n";
    }
    ADD_FAILURE() << faults;
}

TEST_F(InfraredSend, OverlongHexSendsNothing)
{
    testing::internal::CaptureStderr();
    sendHexString("00FF00FF00FF00FF0");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("00FF00FF00FF00FF0"), std::string::npos);
    EXPECT_TRUE(send_levels(root).empty());
}

struct HexCase {
    const char* name;
    const char* hex;
    int count;
    uint32_t high, low;
};
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class HexSplit : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexSplit, PadsAndSplits)
{
    const HexCase& c = GetParam();
    uint32_t out[2] = {0xDEADBEEF, 0xDEADBEEF};
    int count = -1;
    testing::internal::CaptureStderr();
    pad_and_convert(c.hex, out, &count);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(count, c.count);
    if (count == 2) {
        EXPECT_EQ(out[0], c.high);
        EXPECT_EQ(out[1], c.low);
    }
}

const HexCase kHex[] = {
    {"sixteen_digits", "00FF00FF00FF00FF", 2, 0x00FF00FF, 0x00FF00FF},
    {"short_is_left_padded", "1FE48B7", 2, 0, 0x01FE48B7},
    {"nine_digits_cross_halves", "123456789", 2, 0x1, 0x23456789},
    {"empty_is_two_zeros", "", 2, 0, 0},
    {"either_case", "abcdefABCDEF0123", 2, 0xABCDEFAB, 0xCDEF0123},
    {"non_hex_half_is_zero", "zzzzzzzz12345678", 2, 0, 0x12345678},
    // sscanf's own leniency: leading blanks and a sign are not hex digits.
    {"blank_led_half_is_zero", "\f33 \xfd\xff\x80\x0f", 2, 0, 0},
    {"signed_half_is_zero", "-0000001+0000001", 2, 0, 0},
    {"seventeen_refused", "00000000000000001", 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Hex, HexSplit, ::testing::ValuesIn(kHex),
                         [](const auto& info) { return std::string(info.param.name); });

// Every mark and every 0 space well under the receiver's 1120 us threshold: a sleep the
// loaded machine stretched past it would make the recording itself another code.
bool short_parts_short(const std::vector<Level>& w, uint32_t code)
{
    for (int bit = 31; bit >= 0; --bit) {
        const size_t mark = 2 + 2 * (31 - bit);
        if (w[mark + 1].t - w[mark].t >= 1000 * kUs)
            return false;
        if (!((code >> bit) & 1u) && w[mark + 2].t - w[mark + 1].t >= 1000 * kUs)
            return false;
    }
    return true;
}

// What an IR receiver module shows of the sender's frames: each frame as the sender
// wrote it (read back from the trace with its times), inverted (low while the emitter
// is on), with idle high before and between the frames; `before` comes ahead of them.
std::vector<sim::InputStep> received_signal(const std::vector<uint32_t>& codes,
                                            const std::vector<sim::InputStep>& before = {})
{
    std::vector<sim::InputStep> steps{{1, 2000}};
    steps.insert(steps.end(), before.begin(), before.end());
    for (uint32_t code : codes) {
        std::vector<Level> w;
        for (int attempt = 0; attempt < 10; ++attempt) {
            SimRoot root;
            root.reset_sim();
            infrared_Init();
            sendNEC(code);
            w = send_levels(root);
            if (frame_fault(w, code).empty() && short_parts_short(w, code))
                break;
        }
        if (w.size() < 2)
            continue;
        for (size_t i = 0; i + 1 < w.size(); ++i)
            steps.push_back({1 - w[i].value, static_cast<long>((w[i + 1].t - w[i].t) / kUs)});
        steps.push_back({1, 3000});  // the pause, shortened
    }
    sim::reset();  // no trace: the receiver polls the pin without pause
    infrared_Init();
    return steps;
}

// The receiver run in a child of its own, so that one that waits for an edge which never
// comes is ended at the deadline: what it printed ("" when it did not finish).
std::string receive_in_child(int frames, const std::vector<sim::InputStep>& steps)
{
    int out[2];
    if (pipe(out) != 0)
        return "pipe failed";
    pid_t pid = fork();
    if (pid == 0) {
        RealtimeScope realtime;
        dup2(out[1], STDOUT_FILENO);
        sim::drive_input(kIrReceivePin, steps);
        receiveNEC_Multi(frames);
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    pollfd p{out[0], POLLIN, 0};
    long total_us = 0;
    for (const sim::InputStep& step : steps)
        total_us += step.duration_us;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(total_us) + std::chrono::seconds(1);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return text;
}

struct ReceiveCase {
    const char* name;
    int frames;
    std::vector<uint32_t> sent;
    const char* printed;
    std::vector<sim::InputStep> before = {};  // seen ahead of the frames
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class InfraredReceive : public PartTest, public ::testing::WithParamInterface<ReceiveCase> {
protected:
    // No trace: the receiver polls the pin without pause.
    InfraredReceive() : PartTest(Start{.log = false, .board = false}) {}
    void SetUp() override
    {
        PartTest::SetUp();
        sim::reset();
        infrared_Init();
    }
};

TEST_P(InfraredReceive, PrintsTheCodesRead)
{
    const ReceiveCase& c = GetParam();
    // A receiver kept from the processor for longer than a mark misses it, as on a board.
    std::string outputs;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string out = receive_in_child(c.frames, received_signal(c.sent, c.before));
        if (out == c.printed)
            return;
        outputs += out + "|\n";
    }
    ADD_FAILURE() << "expected " << c.printed << "read:\n" << outputs;
}

const ReceiveCase kReceives[] = {
    {"two_codes", 2, {0x00FF00FF, 0x1FE048B7}, "Received HEX: 00FF00FF1FE048B7\n"},
    {"three_codes", 3, {0x00FF00FF, 0xFFFFFFFF, 0x1FE048B7}, "Received HEX: 00FF00FFFFFFFFFF1FE048B7\n"},
    {"more_than_four_limited",
     6,
     {0x1, 0x80000000, 0xFFFFFFFF, 0x0},
     "Received HEX: 0000000180000000FFFFFFFF00000000\n"},
    // A short glitch (no 9 ms mark) and a repeat code (a 2.25 ms space) are not frames.
    {"glitch_and_repeat_code_passed_over",
     1,
     {0x1FE048B7},
     "Received HEX: 1FE048B7\n",
     {{0, 500}, {1, 4500}, {0, 9000}, {1, 2250}, {0, 560}, {1, 3000}}},
};
INSTANTIATE_TEST_SUITE_P(Codes, InfraredReceive, ::testing::ValuesIn(kReceives),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
