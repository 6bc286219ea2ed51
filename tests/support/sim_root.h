// A temporary root for in-process tests of the daemon's parts: its log, the simulated
// board's trace kept in it, and the daemon's globals back at their process-start values.
//
//   SimRoot::reset_globals();            // first: it puts the default settings back
//   SimRoot root;
//   ASSERT_TRUE(root.open_log());        // settings point at the root, log opened
//   root.reset_sim();                    // fresh board, trace in <root>/trace.jsonl
//   ... EXPECT_EQ(trace_compact(root.trace()), ...);  EXPECT_NE(root.log().find(...), npos);
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/config.h"
#include "platform/backend.h"
#include "support/tempdir.h"
#include "support/trace.h"

class SimRoot : public TempDir {
public:
    // Puts these settings in force with their root replaced by this one, then creates the
    // log configuration and opens the log.
    ::testing::AssertionResult open_log(Settings settings = {}) const;
    // A fresh simulated board with these options that traces into trace_path(), emptied.
    void reset_sim(platform::SimOptions options = {}) const;
    // Every mutable global of the daemon's parts as at process start: the settings, the
    // pin lists and counters of the models, the drive state, the ID and topic buffers,
    // the sensor readings and the remote settings. The log and the board are not touched.
    static void reset_globals();

    std::string trace_path() const { return file("trace.jsonl"); }
    std::vector<TraceEvent> trace() const { return read_trace(trace_path()); }
    // <root>/log/log.log, "" before anything was logged.
    std::string log() const { return read_file(file("log/log.log")); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    // The messages of the log, see log_messages below.
    std::vector<std::string> log_messages() const;
};

// The text after "] " (the level tag) of each log line that has one, in order.
std::vector<std::string> log_messages(const std::string& log_text);
