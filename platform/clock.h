// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Millisecond tick counter and random source. Both can be scripted by tests.
#include <cstdint>
#include <functional>

namespace platform {

// Milliseconds since system start, 32 bits, wrapping.
std::uint32_t tickCount();

// Uniform random integer from 0 to n inclusive; seeded once by the platform.
std::int32_t random(std::int32_t n);

// Test seams: replace the sources; an empty function restores the real one.
void setTickSource(std::function<std::uint32_t()> source);
void setRandomSource(std::function<std::int32_t(std::int32_t)> source);

}  // namespace platform
