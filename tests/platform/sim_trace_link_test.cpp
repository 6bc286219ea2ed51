// The sim trace is never written through a symbolic link planted at its path.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/gpio.h"
#include "platform/sim.h"
#include "support/tempdir.h"

namespace {

TEST(SimTrace, RefusesALinkAtItsPath)
{
    TempDir dir;
    dir.write("target", "root's own\n");
    ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("trace.jsonl").c_str()), 0);
    platform::SimOptions o;
    o.trace_path = dir.file("trace.jsonl");
    testing::internal::CaptureStderr();
    sim::reset(o);
    digitalWrite(5, 1);  // would be traced
    const std::string err = testing::internal::GetCapturedStderr();
    sim::reset();
    EXPECT_EQ(dir.read("target"), "root's own\n");
    EXPECT_NE(err.find("rcnode: refusing to write the sim trace through the symbolic link " + dir.file("trace.jsonl")),
              std::string::npos)
        << err;
}

}  // namespace
