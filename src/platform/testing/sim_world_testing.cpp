// The simulated world's API for tests and benchmarks (platform/sim_world.h), in
// rc_platform_testing beside the board's: the daemon feeds the world, it never inspects it.
#include <mutex>

#include "platform/detail.h"
#include "platform/sim_state.h"
#include "platform/sim_world.h"

namespace sim {

using platform::detail::sim_state;
using platform::detail::SimState;

WorldState world()
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return platform::detail::world_snapshot_locked(s);
}

void world_test_clock(double start)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    platform::detail::world_test_clock_locked(start);
}

void world_step(double seconds)
{
    SimState& s = sim_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    platform::detail::world_step_locked(s, seconds);
}

}  // namespace sim
