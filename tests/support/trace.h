// Reading the sim board's trace (RCNODE_SIM_TRACE / SimOptions::trace_path) in tests; the
// lines are read by platform/trace.h.
//
//   std::vector<TraceEvent> ev = read_trace(path);
//   auto writes = trace_ops(ev, "pwmWrite");                 // only these ops
//   auto later  = trace_since(ev, mark);                     // events from index mark on
//   EXPECT_EQ(trace_compact(later), (std::vector<std::string>{"pinMode(5,1)", "digitalWrite(5,0)"}));
//   wait_for_trace(path, [](auto& ev) { return !trace_ops(ev, "shell").empty(); }, 5s);
//
// Compact forms, one per op (numbers decimal, I2C address and bytes as 0x%02x):
//   wiringPiSetup()  pinMode(pin,mode)  digitalWrite(pin,v)  digitalRead(pin,v)
//   pwmWrite(pin,v)  pwmSetClock(pin,v)  pwmSetRange(pin,v)  softPwmCreate(pin,v,range)
//   softPwmWrite(pin,v)  i2c_open(path)  i2c_slave(0x40)  i2c_write(0x00,0x41,0x27)
//   i2c_read(0x25,0x80)  i2c_close()  shell(text)  exec(arg0,arg1,...)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/trace.h"

// Every complete line of the file (a last line still being written is left out).
// Throws std::runtime_error naming the line when a complete line is not a JSON object
// with "t" and "op". A missing file reads as no events.
std::vector<TraceEvent> read_trace(const std::string& path);

// Events from index `from` on (none when from is past the end).
std::vector<TraceEvent> trace_since(const std::vector<TraceEvent>& events, size_t from);

// Events whose op is one of ops.
std::vector<TraceEvent> trace_ops(const std::vector<TraceEvent>& events, std::string_view op);
std::vector<TraceEvent> trace_ops(const std::vector<TraceEvent>& events, std::vector<std::string_view> ops);

// The compact form of each event (see above), for comparing sequences in one EXPECT.
std::string trace_compact(const TraceEvent& event);
std::vector<std::string> trace_compact(const std::vector<TraceEvent>& events);

// Re-reads the trace until pred holds (true) or the deadline passes (false).
bool wait_for_trace(const std::string& path, const std::function<bool(const std::vector<TraceEvent>&)>& pred,
                    std::chrono::milliseconds timeout);

// The CLOCK_MONOTONIC time now, comparable with TraceEvent::t.
double trace_now();
