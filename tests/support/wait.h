// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Waiting for a condition instead of sleeping a fixed time: the bound only keeps a broken
// run finite, so give it generously for a loaded machine.
#include <chrono>
#include <thread>

namespace testsupport {

inline constexpr auto pollStep = std::chrono::milliseconds(5);

// Polls `done` every `step` until it holds or `bound` has passed; whether it held. A
// condition that asks a service something polls it less often.
template <typename Condition>
bool waitFor(Condition done, std::chrono::steady_clock::duration bound,
             std::chrono::steady_clock::duration step = pollStep)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace testsupport
