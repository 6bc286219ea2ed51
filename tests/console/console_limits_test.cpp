// What keeps the console from dropping a key silently: the magnitude within what moves
// each output, the wait for the daemon, the hints of "send raw", and the watchdog line on
// a trace that leaves out repeated writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_view.h"
#include "console.h"

using namespace console;

namespace {

TEST(Magnitude, StaysWithinWhatMovesEachOutputOfTheModel)
{
    // One magnitude serves outputs with different limits, so the text clamps it for each one. On
    // 202, 190 fits the right track's 50-200 but drops to 175 on the left track; on 101, 10 rises
    // to 50 for drive and 45 for steering.
    struct Case {
        uint16_t code;
        int magnitude;
        const char* text;
    } cases[] = {
        {101, 255, "drive 200 (50-200)  steering 120 (45-120)"},
        {101, 10, "drive 50 (50-200)  steering 45 (45-120)"},
        {102, 130, "drive 130 (50-200)  steering 120 (45-120)"},
        {202, 190, "right track 190 (50-200)  left track 175 (25-175)"},
        {301, 255, "drive 200 (51-200)  turn 255 (1-255)"},
        {401, 100, "tilt 100 (1-255)  pan 100 (1-255)"},
        {201, 100, "no drive on this model"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(magnitude_text(c.code, c.magnitude), c.text) << c.code;

    // The range spans the model's outputs: the lowest bottom and the highest top. For 101, drive
    // 50-200 and steering 45-120 give 45-200, so a value inside it can still be clamped for one
    // output.
    EXPECT_EQ(magnitude_range(101).lo, 45);
    EXPECT_EQ(magnitude_range(101).hi, 200);
    EXPECT_EQ(magnitude_range(202).lo, 25);
    EXPECT_EQ(magnitude_range(401).hi, 255);
    EXPECT_EQ(magnitude_range(201).hi, 255);  // no drive: nothing to limit
}

TEST(Magnitude, AHeldKeySendsTheValOfItsOwnMode)
{
    // 255 goes out as 120 for the turn and 200 for the drive. By 1.0 the first hold has run out
    // with no repeat of either key, so that tick sends the stops.
    Holds car(101);
    car.press_drive(kLeft, 0.0);
    car.press_drive(kForward, 0.0);
    EXPECT_EQ(car.tick(0.0, 255), (std::vector<std::string>{drive_message(kLeft, 120), drive_message(kForward, 200)}));
    // The stops stay at 0, whatever the range.
    EXPECT_EQ(car.tick(1.0, 255), (std::vector<std::string>{drive_message(kLeft, 0), drive_message(kForward, 0)}));
}

TEST(DaemonReadiness, CommandsWaitForALinkAndAFreshReport)
{
    DaemonReadiness r;
    EXPECT_FALSE(r.ready(true, 1.0));  // connected, no report yet
    r.report(2.0);
    // Asking while the link is down doesn't discard the report: the next line is ready again with
    // the same one.
    EXPECT_FALSE(r.ready(false, 2.5));  // link down
    EXPECT_TRUE(r.ready(true, 2.5));
    // Checked 0.1 s to each side of the limit, so that rounding at the exact edge can't decide the
    // result.
    EXPECT_TRUE(r.ready(true, 2.0 + DaemonReadiness::kFreshS - 0.1));
    EXPECT_FALSE(r.ready(true, 2.0 + DaemonReadiness::kFreshS + 0.1));  // gone, or starting again
}

TEST(RawWarnings, NameWhatTheDaemonNeedsToAct)
{
    // The second row shows that member names match in any letter case. Types 1 and 4 pass with an
    // empty "pwm_ctrl", while type 3 is warned about when "mode" is missing.
    struct Case {
        const char* json;
        const char* warning;  // a part of the first warning; nullptr: none
    } cases[] = {
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"type":0,"val":120},"pin_setctrl":{}}})", nullptr},
        {R"({"HEAD":{"Message_Type":4},"Body":{"PWM_CTRL":{},"pin_setctrl":{"pin":21,"val":1}}})", nullptr},
        {R"({"head":{"message_type":1},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", nullptr},
        {R"({"device_id":{"id":"RC010100000002","date":"202501011200"}})", nullptr},
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"mode":1,"val":120}}})", "lacks \"pin_setctrl\""},
        {R"({"head":{"message_type":3},"body":{"pin_setctrl":{}}})", "lacks \"pwm_ctrl\""},
        {R"({"head":{"message_type":"3"},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", "number \"message_type\""},
        {R"({"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", "no \"head\""},
        {R"({"head":{"message_type":3}})", "no \"body\""},
        {R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"val":120},"pin_setctrl":{}}})", "\"mode\": read as 0"},
        {R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"val":1}}})", "\"pin\": read as 0"},
        {R"({"head":{"message_type":7},"body":{"pwm_ctrl":{},"pin_setctrl":{}}})", "none of 1 to 4"},
        {R"({"device_id":{"id":"RC010100000002"}})", "\"date\""},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> w = raw_warnings(c.json);
        if (!c.warning) {
            EXPECT_TRUE(w.empty()) << c.json << ": " << (w.empty() ? "" : w[0]);
        } else {
            // Ends the test before w[0] reads an empty vector. Only the first warning is compared,
            // so the order of the warnings matters when a message earns several.
            ASSERT_FALSE(w.empty()) << c.json;
            EXPECT_NE(w[0].find(c.warning), std::string::npos) << c.json << ": " << w[0];
        }
    }
}

std::string ev(double t, const char* op, int pin, int value)
{
    // std::to_string writes a double with six decimals, so 10.0 becomes 10.000000 in the line.
    return "{\"t\":" + std::to_string(t) + ",\"op\":\"" + op + "\",\"pin\":" + std::to_string(pin) +
           ",\"value\":" + std::to_string(value) + "}";
}

TEST(BoardView, ATraceWithoutRepeatsStillShowsTheOutputsAtRest)
{
    BoardView v(model_for_id("RC010100000001"));
    v.apply_line(ev(10.0, "pwmWrite", 21, 75));
    v.apply_line(ev(10.0, "pwmWrite", 2, 75));
    for (int p : {5, 6, 7, 10, 16, 20, 22, 23, 24, 25, 26, 27})
        v.apply_line(ev(10.0, "digitalWrite", p, 0));
    // Only what changes comes next: a drive, then the stop's one new value.
    v.apply_line(ev(12.0, "pwmWrite", 21, 65));
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(v.watchdog(12.5).rfind("holding", 0), 0u) << v.watchdog(12.5);
    // Pin 21 was the only output away from its stop value, so this one write completes the rest.
    // The age counts from here: 13.5 - 13.0 = 0.5 s.
    v.apply_line(ev(13.0, "pwmWrite", 21, 75));
    EXPECT_EQ(v.watchdog(13.5), "at rest for 0.5 s: the outputs as the last stop left them");
    // A plain output that leaves its stop level ends the rest just as a PWM value does.
    v.apply_line(ev(14.0, "digitalWrite", 26, 1));
    EXPECT_EQ(v.watchdog(14.5).rfind("holding", 0), 0u) << v.watchdog(14.5);
}

}  // namespace
