// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/clock.h"

#include <random>
#include <time.h>

namespace platform {
namespace {

#if defined(__EMSCRIPTEN__)
// Ticks and random numbers come from a replacement function when one is set, otherwise from the
// system clock and one shared generator.
constexpr clockid_t tickClock = CLOCK_MONOTONIC;  // a browser knows no boot time
#else
// Unlike CLOCK_MONOTONIC on Linux, this clock also counts time spent suspended.
constexpr clockid_t tickClock = CLOCK_BOOTTIME;
#endif

std::function<std::uint32_t()> tickSource;
std::function<std::int32_t(std::int32_t)> randomSource;

std::mt19937& generator()
{
    static std::mt19937 gen{std::random_device{}()};
    return gen;
}

}  // namespace

std::uint32_t tickCount()
{
    if (tickSource)
        return tickSource();
    timespec ts{};
    clock_gettime(tickClock, &ts);
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u
                  + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits: after 4294967295 ms, about 49.7 days, the count restarts at 0.
    return static_cast<std::uint32_t>(ms);
}

std::int32_t random(std::int32_t n)
{
    // Comes before the range check, so a replacement also receives zero and negative n.
    if (randomSource)
        return randomSource(n);
    // The distribution's upper bound must not be below its lower bound, 0.
    if (n <= 0)
        return 0;
    std::uniform_int_distribution<std::int32_t> dist(0, n);
    return dist(generator());
}

void setTickSource(std::function<std::uint32_t()> source) { tickSource = std::move(source); }
void setRandomSource(std::function<std::int32_t(std::int32_t)> source) { randomSource = std::move(source); }

}  // namespace platform
