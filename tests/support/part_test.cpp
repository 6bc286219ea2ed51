/*
 * Resets the globals before opening the log, because a later reset would replace the settings
 * open_log() puts in force.
 */
#include "support/part_test.h"

#include "common/log.h"
#include "platform/sim.h"

void PartTest::SetUp()
{
    SimRoot::reset_globals();
    if (start_.log) {
        ASSERT_TRUE(root.open_log(start_.settings));
    }
    if (start_.board)
        root.reset_sim(start_.sim);
}

void PartTest::TearDown()
{
    my_log_close();
    sim::reset();
    SimRoot::reset_globals();
}
