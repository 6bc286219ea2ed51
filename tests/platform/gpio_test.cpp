// The sim board's GPIO model and its trace lines.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/backend.h"
#include "platform/detail.h"
#include "platform/gpio.h"
#include "platform/sim.h"
#include "support/tempdir.h"
#include "support/trace.h"

namespace {

// Starts each test on a fresh sim with tracing on. The path is kept in a member because some tests
// reset the sim and then read the same file or hand it over again.
class SimGpio : public ::testing::Test {
protected:
    void SetUp() override
    {
        trace_path = dir.file("trace.jsonl");
        platform::SimOptions o;
        o.trace_path = trace_path;
        ASSERT_EQ(platform::select_backend(platform::Backend::Sim, o), 0);
    }
    void TearDown() override { sim::reset(); }

    TempDir dir;
    std::string trace_path;
};

// One row of the table below: a call to make, the trace text it must produce, and the one value of
// the pin's state it must leave behind.
struct GpioCase {
    const char* name;
    std::function<void()> call;
    const char* line;  // the exact trace line after "t"
    int pin;
    std::function<int(const sim::PinState&)> field;  // model field the call changes
    int expected;
};

// Found by GoogleTest through the type's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const GpioCase& c, std::ostream* os) { *os << c.name; }

class SimGpioOps : public SimGpio, public ::testing::WithParamInterface<GpioCase> {};

TEST_P(SimGpioOps, UpdatesModelAndTracesOneLine)
{
    const GpioCase& c = GetParam();
    c.call();
    EXPECT_EQ(c.field(sim::pin(c.pin)), c.expected);

    auto ev = read_trace(trace_path);
    // Exactly one event proves that a call is not traced twice and that nothing else writes to the
    // trace.
    ASSERT_EQ(ev.size(), 1u);
    // Cuts off the varying time and captures the rest. From {"t":12.345678,"op":"wiringPiSetup"}
    // it leaves "op":"wiringPiSetup"}, which can be compared exactly.
    static const std::regex stamp(R"(^\{"t":[0-9]+\.[0-9]{6},(.*)$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(ev[0].line, m, stamp)) << ev[0].line;
    EXPECT_EQ(m[1].str(), c.line);
}

// softPwmCreateMakesOutput folds two fields into one number: mode 1 and value 5 give 1 * 1000 + 5
// = 1005, so either being wrong fails the case. The setup row expects -1 because setup leaves pin
// 0 unconfigured.
const GpioCase kGpioCases[] = {
    {"pinMode", [] { pinMode(5, 1); }, R"("op":"pinMode","pin":5,"value":1})", 5,
     [](const sim::PinState& p) { return p.mode; }, 1},
    {"digitalWrite", [] { digitalWrite(26, 1); }, R"("op":"digitalWrite","pin":26,"value":1})", 26,
     [](const sim::PinState& p) { return p.level; }, 1},
    {"pwmWrite", [] { pwmWrite(21, 75); }, R"("op":"pwmWrite","pin":21,"value":75})", 21,
     [](const sim::PinState& p) { return p.pwm_value; }, 75},
    {"pwmSetClock", [] { pwmSetClock(2, 480); }, R"("op":"pwmSetClock","pin":2,"value":480})", 2,
     [](const sim::PinState& p) { return p.pwm_clock; }, 480},
    {"pwmSetRange", [] { pwmSetRange(21, 1000u); }, R"("op":"pwmSetRange","pin":21,"value":1000})", 21,
     [](const sim::PinState& p) { return p.pwm_range; }, 1000},
    {"softPwmCreateRange", [] { EXPECT_EQ(softPwmCreate(27, 0, 100), 0); },
     R"("op":"softPwmCreate","pin":27,"value":0,"range":100})", 27, [](const sim::PinState& p) { return p.soft_range; },
     100},
    {"softPwmCreateMakesOutput", [] { EXPECT_EQ(softPwmCreate(27, 5, 100), 0); },
     R"("op":"softPwmCreate","pin":27,"value":5,"range":100})", 27,
     [](const sim::PinState& p) { return p.mode * 1000 + p.soft_value; }, 1005},
    {"wiringPiSetup", [] { EXPECT_EQ(wiringPiSetup(), 0); }, R"("op":"wiringPiSetup"})", 0,
     [](const sim::PinState& p) { return p.mode; }, -1},
};

// The case name becomes part of the test's name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Ops, SimGpioOps, ::testing::ValuesIn(kGpioCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimGpio, DigitalReadReturnsInputAndLastWrittenLevel)
{
    EXPECT_EQ(digitalRead(3), 0);  // never touched
    sim::set_input(3, 1);
    EXPECT_EQ(digitalRead(3), 1);
    digitalWrite(4, 1);
    EXPECT_EQ(digitalRead(4), 1);
    digitalWrite(4, 0);
    EXPECT_EQ(digitalRead(4), 0);
    // The trace shows the value each read returned as its second number, in the order of the
    // reads.
    EXPECT_EQ(
        trace_compact(trace_ops(read_trace(trace_path), "digitalRead")),
        (std::vector<std::string>{"digitalRead(3,0)", "digitalRead(3,1)", "digitalRead(4,1)", "digitalRead(4,0)"}));
}

TEST_F(SimGpio, SoftPwmFollowsTheLibraryRules)
{
    // A range of 0 is refused and leaves the pin without soft PWM, so its range still reads -1.
    EXPECT_EQ(softPwmCreate(7, 0, 0), -1);  // no range
    EXPECT_EQ(sim::pin(7).soft_range, -1);
    // The write leaves the model unchanged but is still traced, which is why it heads the list at
    // the end.
    softPwmWrite(8, 50);  // no soft PWM on the pin: no pulse
    EXPECT_EQ(sim::pin(8).soft_value, -1);

    ASSERT_EQ(softPwmCreate(27, 0, 100), 0);
    // A second create on a running pin fails, even with the same arguments.
    EXPECT_EQ(softPwmCreate(27, 0, 100), -1);  // already running
    struct {
        // The value held is limited to the range 0 to 100 given at creation: 150 becomes 100 and
        // -5 becomes 0.
        int written, held;
    } cases[] = {{70, 70}, {0, 0}, {150, 100}, {-5, 0}, {100, 100}};
    for (auto c : cases) {
        softPwmWrite(27, c.written);
        EXPECT_EQ(sim::pin(27).soft_value, c.held) << "written " << c.written;
    }
    // The trace keeps what the caller asked for, before the library's clamp.
    auto writes = trace_compact(trace_ops(read_trace(trace_path), "softPwmWrite"));
    EXPECT_EQ(writes,
              (std::vector<std::string>{"softPwmWrite(8,50)", "softPwmWrite(27,70)", "softPwmWrite(27,0)",
                                        "softPwmWrite(27,150)", "softPwmWrite(27,-5)", "softPwmWrite(27,100)"}));
}

TEST_F(SimGpio, RecordedOutputsAreEveryCallAsMadeUntilReset)
{
    pwmWrite(21, 1);  // before recording: not kept
    sim::record_outputs(true);
    pinMode(21, 2);
    pwmSetRange(21, 1000);
    // The value lies above the range of 1000 set just before, and the record must not reduce it.
    pwmWrite(21, 1500);  // kept as called
    softPwmWrite(27, 5);  // no soft PWM on the pin, still a call
    digitalRead(3);  // not an output
    std::vector<std::string> calls;
    for (const sim::OutputCall& c : sim::take_outputs())
        calls.push_back(std::string(c.op) + "(" + std::to_string(c.pin) + "," + std::to_string(c.value) + ")");
    EXPECT_EQ(calls, (std::vector<std::string>{"pinMode(21,2)", "pwmSetRange(21,1000)", "pwmWrite(21,1500)",
                                               "softPwmWrite(27,5)"}));
    // Taking empties the record, so a second take without calls between gives nothing.
    EXPECT_TRUE(sim::take_outputs().empty());  // taken once
    digitalWrite(5, 1);
    // reset drops the pending write and also turns recording off, so neither the write before it
    // nor the one after it is returned.
    sim::reset();
    digitalWrite(5, 0);
    EXPECT_TRUE(sim::take_outputs().empty());
}

TEST_F(SimGpio, TimesAreMonotonicAndResetClearsTheBoard)
{
    double before = trace_now();
    for (int i = 0; i < 50; ++i)
        pwmWrite(21, i);
    auto ev = read_trace(trace_path);
    ASSERT_EQ(ev.size(), 50u);
    // A stamp loses everything below a microsecond and can read slightly earlier than the clock
    // did, hence the tolerance of 1e-6.
    EXPECT_GE(ev.front().t, before - 1e-6);
    EXPECT_LE(ev.back().t, trace_now() + 1e-6);
    for (size_t i = 1; i < ev.size(); ++i)
        EXPECT_LE(ev[i - 1].t, ev[i].t) << "line " << i;
    EXPECT_EQ(sim::pin(21).pwm_value, 49);

    sim::reset();
    EXPECT_EQ(sim::pin(21).pwm_value, -1);
    pwmWrite(21, 1);  // no trace path any more
    // reset without options closes the trace, so the last write adds no line to the 50 already
    // there.
    EXPECT_EQ(read_trace(trace_path).size(), 50u);
}

TEST_F(SimGpio, TraceAppendsAcrossResetsToTheSamePath)
{
    pinMode(1, 1);
    platform::SimOptions o;
    o.trace_path = trace_path;
    sim::reset(o);
    pinMode(2, 1);
    // The first line survives the reset, so opening an existing trace appends to it and does not
    // truncate it.
    EXPECT_EQ(trace_compact(read_trace(trace_path)), (std::vector<std::string>{"pinMode(1,1)", "pinMode(2,1)"}));
}

TEST(SimGpioFault, WiringPiSetupFailsWhenAsked)
{
    platform::SimOptions o;
    // The fault makes setup return -1 until a reset without it, which also leaves the sim usable
    // for later tests.
    o.gpio_fail = true;
    sim::reset(o);
    EXPECT_EQ(wiringPiSetup(), -1);
    sim::reset();
    EXPECT_EQ(wiringPiSetup(), 0);
}

TEST(Backend, SelectionAndNames)
{
    EXPECT_STREQ(platform::backend_name(platform::Backend::Board), "board");
    EXPECT_STREQ(platform::backend_name(platform::Backend::Sim), "sim");
    EXPECT_EQ(platform::active_backend(), platform::Backend::Sim);
    // The board is refused until its library is loaded.
    EXPECT_FALSE(platform::board_available());
    EXPECT_EQ(platform::select_backend(platform::Backend::Board), -1);
    EXPECT_EQ(platform::active_backend(), platform::Backend::Sim);
}

// A trace may be read while its writer is in the middle of a line, so a last line without a
// newline is skipped. A complete line that lacks its time is an error and throws.
TEST(TraceReader, SkipsAPartialLastLineAndRejectsGarbage)
{
    TempDir dir;
    dir.write("t", "{\"t\":1.000001,\"op\":\"exec\",\"argv\":[\"/bin/a\",\"b c\"]}\n"
                   "{\"t\":1.000002,\"op\":\"i2c_write\",\"bytes\":[0,65,39]}\n"
                   "{\"t\":1.0000");
    auto ev = read_trace(dir.file("t"));
    // Byte values are decimal in the file and two-digit hex in the compact form, so 65 becomes
    // 0x41 and 39 becomes 0x27.
    EXPECT_EQ(trace_compact(ev), (std::vector<std::string>{"exec(/bin/a,b c)", "i2c_write(0x00,0x41,0x27)"}));
    EXPECT_DOUBLE_EQ(ev[1].t, 1.000002);
    // A missing file reads as no events, not as an error.
    EXPECT_TRUE(read_trace(dir.file("missing")).empty());
    dir.write("bad", "{\"op\":\"pinMode\"}\n");
    EXPECT_THROW(read_trace(dir.file("bad")), std::runtime_error);
}

}  // namespace

namespace {

TEST(TraceFormat, StampHasSixDecimalsAndStringsAreEscaped)
{
    struct {
        // Given as seconds and nanoseconds. The fraction is cut, not rounded, and padded to six
        // digits: 5000 ns is 5 microseconds, written .000005, and 999 ns becomes .000000.
        timespec time;
        const char* text;
    } stamps[] = {
        {{12, 345678901}, "12.345678"},
        {{1, 5000}, "1.000005"},
        {{0, 999}, "0.000000"},
        {{7, 0}, "7.000000"},
    };
    for (auto c : stamps)
        EXPECT_EQ(platform::detail::trace_stamp(c.time), c.text);
    struct {
        const char* in;
        const char* out;
    } quotes[] = {
        {"a\"b", R"("a\"b")"},         {"back\\slash", R"("back\\slash")"},
        {"l1\nl2\t", R"("l1\nl2\t")"}, {"\x01", R"("\u0001")"},
        {"设备", "\"设备\""},
    };
    for (auto c : quotes)
        EXPECT_EQ(platform::detail::json_quote(c.in), c.out);
}

}  // namespace
