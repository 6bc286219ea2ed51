// In-process costs of the hot paths: a drive command from on_message to the simulated
// board's write (with and without the sim trace), an idle watchdog stop (the same), one
// log line through the log engine, one telemetry build. Each reports its heap allocations
// per call beside the time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "actuation/models.h"
#include "common/delay.h"
#include "common/log.h"
#include "common/protocol.h"
#include "identity/judg.h"
#include "mqtt/mqtt.h"
#include "platform/sim.h"
#include "platform/trace_batch.h"
#include "support/sim_root.h"

// Every allocation of the process goes through these; counted only while armed.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size)
{
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
}

namespace {

// A daemon's state without its threads: car 0101 set up, the log open at its default
// levels, the trace on, past the stale-message window.
class Daemon {
public:
    explicit Daemon(bool trace = true)
    {
        SimRoot::reset_globals();
        if (!root_.open_log())
            std::abort();
        if (trace)
            root_.reset_sim();
        else
            sim::reset({});  // a board without the trace
        model_by_index(1)->setup();
        gStart = 0;
    }
    ~Daemon() { my_log_close(); }

private:
    SimRoot root_;
};

// Calls per iteration and allocations per call, while the body runs.
template <class Body> void measure(benchmark::State& state, Body&& body)
{
    allocations = 0;
    counting = true;
    for (auto _ : state)
        body();
    counting = false;
    state.counters["allocs"] =
        benchmark::Counter(static_cast<double>(allocations.load()), benchmark::Counter::kAvgIterations);
}

void BM_DriveCommand(benchmark::State& state)
{
    Daemon daemon;
    const std::string payload = protocol::with_members(protocol::drive_command(1, 150), R"("seq":12345)");
    mosquitto_message msg{};
    const std::string topic = protocol::command_topic("RC010100000001");
    msg.topic = const_cast<char*>(topic.c_str());
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    on_message(nullptr, nullptr, &msg);
    if (sim::pin(21).pwm_value != 60) {
        state.SkipWithError("the drive command did not reach pin 21");
        return;
    }
    measure(state, [&] { on_message(nullptr, nullptr, &msg); });
}
BENCHMARK(BM_DriveCommand);

// The same without the sim trace, whose text a board does not build: the handler alone.
void BM_DriveCommandNoTrace(benchmark::State& state)
{
    Daemon daemon(false);
    const std::string payload = protocol::with_members(protocol::drive_command(1, 150), R"("seq":12345)");
    mosquitto_message msg{};
    const std::string topic = protocol::command_topic("RC010100000001");
    msg.topic = const_cast<char*>(topic.c_str());
    msg.payload = const_cast<char*>(payload.data());
    msg.payloadlen = static_cast<int>(payload.size());
    measure(state, [&] { on_message(nullptr, nullptr, &msg); });
    if (sim::pin(21).pwm_value != 60)
        state.SkipWithError("the drive command did not reach pin 21");
}
BENCHMARK(BM_DriveCommandNoTrace);

// What an idle watchdog tick does every 100 ms: the model's stop, its trace lines batched.
void BM_IdleStop(benchmark::State& state)
{
    Daemon daemon;
    measure(state, [] {
        platform::TraceBatch batch;
        model_by_index(1)->stop();
    });
}
BENCHMARK(BM_IdleStop);

void BM_IdleStopNoTrace(benchmark::State& state)
{
    Daemon daemon(false);
    measure(state, [] {
        platform::TraceBatch batch;
        model_by_index(1)->stop();
    });
}
BENCHMARK(BM_IdleStopNoTrace);

void BM_LogLine(benchmark::State& state)
{
    Daemon daemon;
    int n = 0;
    measure(state, [&] { my_zlog_debug("valTemp:%d", ++n & 0xff); });
}
BENCHMARK(BM_LogLine);

void BM_TelemetryBuild(benchmark::State& state)
{
    Daemon daemon;
    measure(state, [] { mqtt_wirte(); });  // no client: built and logged, not sent
}
BENCHMARK(BM_TelemetryBuild);

}  // namespace

BENCHMARK_MAIN();
