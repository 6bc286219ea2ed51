// Batches of the sim trace: while a TraceBatch lives, the trace lines of this thread's
// platform calls wait and reach the trace file together, in one write, when it ends, or
// sooner: a line of a thread that does not batch writes every waiting line first (so the
// file keeps the order of the calls), and so do 16 KiB of them. The daemon batches one
// command and one watchdog tick. Without the sim trace it costs a counter.
#pragma once

namespace platform {

class TraceBatch {
public:
    TraceBatch();
    ~TraceBatch();
    TraceBatch(const TraceBatch&) = delete;
    TraceBatch& operator=(const TraceBatch&) = delete;
};

}  // namespace platform
