// Waiting on a condition with a deadline: tests never sleep longer than they must.
//
//   ASSERT_TRUE(poll_until([&] { return d.log_count("Connected to broker") > 0; }, 5s));
#pragma once

#include <chrono>
#include <thread>

// Checks pred every `step` until it holds (true) or `timeout` has passed (false, after
// one last check at the deadline).
template <class Pred>
bool poll_until(Pred&& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
}
