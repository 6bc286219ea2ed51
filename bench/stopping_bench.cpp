// The watchdog in metres: every model on the simulated world, driven at full for 2 s, then
// its link cut two ways (the app stops publishing; the broker dies). Prints, per model and
// cut, the distance travelled after the last command and the time to standstill, the
// median of the runs, with the world's own coast after a stop beside them.
//
//   bench_stopping [--runs N] [--drive S] [--model KEY]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "actuation/models.h"
#include "support/stopping.h"

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    double drive_s = 2.0;
    const char* only = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--drive") == 0 && i + 1 < argc)
            drive_s = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--model") == 0 && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--runs N] [--drive S] [--model KEY]\n", argv[0]);
            return 64;
        }
    }
    std::printf("| model | link cut | runs | after the last command: time to standstill | distance | "
                "speed at the last command | the body's own coast after a stop |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    int failed = 0;
    for (const ModelProfile& m : all_models()) {
        if (only && std::strcmp(only, m.key) != 0)
            continue;
        if (!m.drive && m.outputs.pins().size() == 0)
            continue;
        if (std::strcmp(m.key, "0401") == 0) {
            std::printf("| %s | — | — | holds its angles: no drive | — | — | — |\n", m.name);
            continue;
        }
        const Coast coast = coast_after_stop(m, drive_s + 0.45);
        for (LinkCut cut : {LinkCut::Publisher, LinkCut::Broker}) {
            std::vector<double> s, metres, speed;
            for (int r = 0; r < runs; ++r) {
                const StopRun run = drive_then_cut(m, cut, drive_s);
                if (!run.stood) {
                    std::fprintf(stderr, "%s: %s\n", m.name, run.why.c_str());
                    ++failed;
                    continue;
                }
                s.push_back(run.after_s);
                metres.push_back(run.after_m);
                speed.push_back(run.speed_mps);
            }
            std::printf("| %s | %s | %zu | %.2f s [%.2f–%.2f] | %.2f m | %.2f m/s | %.2f s, %.2f m |\n", m.name,
                        cut == LinkCut::Publisher ? "app stops publishing" : "broker killed", s.size(), median(s),
                        s.empty() ? 0 : *std::min_element(s.begin(), s.end()),
                        s.empty() ? 0 : *std::max_element(s.begin(), s.end()), median(metres), median(speed),
                        coast.s, coast.m);
            std::fflush(stdout);
        }
    }
    return failed ? 1 : 0;
}
