// The NEC sender read back from the sim trace with its timestamps, the hex split, and
// the receiver fed by a simulated input pin driven over time.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrared/infrared_gun.h"
#include "platform/sim.h"
#include "support/sim_root.h"

namespace {

constexpr double kUs = 1e-6;
// A bit's space at least this long is a 1: every 1 space sleeps 1690 µs, and a 0 space
// (560 µs) would need to oversleep by more than 900 µs to reach it.
constexpr double kOneSpaceMin = 1500 * kUs;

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

// Splits the writes into frames (leader, 32 bits, closing mark) and decodes each.
std::vector<uint32_t> decode_frames(const std::vector<Level>& w)
{
    constexpr size_t kWritesPerFrame = 2 + 64 + 2;
    std::vector<uint32_t> codes;
    for (size_t f = 0; f + kWritesPerFrame <= w.size(); f += kWritesPerFrame) {
        uint32_t code = 0;
        for (int bit = 0; bit < 32; ++bit) {
            size_t low = f + 2 + 2 * bit + 1;
            code = (code << 1) | (w[low + 1].t - w[low].t >= kOneSpaceMin ? 1u : 0u);
        }
        codes.push_back(code);
    }
    return codes;
}

class InfraredSend : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.reset_sim();
        infrared_Init();
    }
    void TearDown() override { sim::reset(); }
    SimRoot root;
};

TEST_F(InfraredSend, FrameTimingOfTheTopBit)
{
    sendNEC(0x80000000u);
    const double done = trace_now();
    std::vector<Level> w = send_levels(root);
    ASSERT_EQ(w.size(), 68u);
    for (size_t i = 0; i < w.size(); ++i)
        ASSERT_EQ(w[i].value, i % 2 == 0 ? 1 : 0) << "write " << i;
    auto length = [&](size_t i) { return w[i + 1].t - w[i].t; };
    EXPECT_GE(length(0), 9000 * kUs);
    EXPECT_LT(length(0), 13500 * kUs);
    EXPECT_GE(length(1), 4500 * kUs);
    EXPECT_LT(length(1), 9000 * kUs);
    for (int bit = 0; bit < 32; ++bit) {
        size_t mark = 2 + 2 * bit;
        EXPECT_GE(length(mark), 560 * kUs) << "bit " << 31 - bit;
        EXPECT_LT(length(mark), kOneSpaceMin) << "bit " << 31 - bit;
        if (bit == 0) {
            EXPECT_GE(length(mark + 1), 1690 * kUs);
        } else {
            EXPECT_GE(length(mark + 1), 560 * kUs) << "bit " << 31 - bit;
            EXPECT_LT(length(mark + 1), kOneSpaceMin) << "bit " << 31 - bit;
        }
    }
    EXPECT_GE(length(66), 560 * kUs);  // the closing mark
    EXPECT_GE(done - w.back().t, 0.5);  // the pause, output low
}

TEST_F(InfraredSend, HexStringGoesAsTwoFrames)
{
    sendHexString("00FF00FF00FF00FF");
    EXPECT_EQ(decode_frames(send_levels(root)), (std::vector<uint32_t>{0x00FF00FFu, 0x00FF00FFu}));
    EXPECT_EQ(send_levels(root).size(), 2 * 68u);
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
    {"seventeen_refused", "00000000000000001", 0, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(Hex, HexSplit, ::testing::ValuesIn(kHex),
                         [](const auto& info) { return std::string(info.param.name); });

// The receiver takes a bit from the level 500 µs after each rising edge: a 1 is a long
// high pulse, a 0 a short one. The widths leave every sleep about a millisecond of slack.
std::vector<sim::InputStep> signal_of(const std::vector<uint32_t>& codes)
{
    std::vector<sim::InputStep> steps{{0, 2000}};
    for (uint32_t code : codes) {
        steps.push_back({1, 4000});  // leader: low again before the receiver's 8.5 ms wait ends
        steps.push_back({0, 6000});
        for (int bit = 31; bit >= 0; --bit) {
            if ((code >> bit) & 1u) {
                steps.push_back({1, 1700});
                steps.push_back({0, 1800});
            } else {
                steps.push_back({1, 450});
                steps.push_back({0, 2050});
            }
        }
    }
    // Held high afterwards: a receiver that wanted more edges ends with wrong codes
    // instead of waiting for ever.
    steps.push_back({1, 1});
    return steps;
}

struct ReceiveCase {
    const char* name;
    int frames;
    std::vector<uint32_t> sent;
    const char* printed;
};
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class InfraredReceive : public ::testing::TestWithParam<ReceiveCase> {
protected:
    void SetUp() override
    {
        sim::reset();  // no trace: the receiver polls the pin without pause
        infrared_Init();
    }
    void TearDown() override { sim::reset(); }
};

TEST_P(InfraredReceive, PrintsTheCodesRead)
{
    const ReceiveCase& c = GetParam();
    sim::drive_input(kIrReceivePin, signal_of(c.sent));
    testing::internal::CaptureStdout();
    receiveNEC_Multi(c.frames);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
}

const ReceiveCase kReceives[] = {
    {"two_codes", 2, {0x00FF00FF, 0x1FE048B7}, "Received HEX: 00FF00FF1FE048B7\n"},
    {"more_than_four_limited", 6, {0x1, 0x80000000, 0xFFFFFFFF, 0x0}, "Received HEX: 0000000180000000FFFFFFFF00000000\n"},
};
INSTANTIATE_TEST_SUITE_P(Codes, InfraredReceive, ::testing::ValuesIn(kReceives),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
