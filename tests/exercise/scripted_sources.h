// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Scripted random source and tick counter for the exercise engine tests.
#include "platform/clock.h"
#include "state/game_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

// Random source that first hands out scripted values, then seeded ones;
// it records the bound of every draw.
struct ScriptedRandom {
    std::deque<std::int32_t> script;
    std::vector<std::int32_t> bounds;
    std::mt19937 gen{1};

    std::int32_t draw(std::int32_t n)
    {
        bounds.push_back(n);
        if (!script.empty()) {
            const std::int32_t value = script.front();
            script.pop_front();
            EXPECT_GE(value, 0) << "scripted value below 0 for random(" << n << ")";
            EXPECT_LE(value, n) << "scripted value above bound for random(" << n << ")";
            return value;
        }
        std::uniform_int_distribution<std::int32_t> dist(0, n);
        return dist(gen);
    }
};

// Resets the game and installs the scripted sources; restores the real ones afterwards.
class EngineTest : public ::testing::Test {
protected:
    ScriptedRandom rnd;
    std::uint32_t now = 5000;  // ms

    void SetUp() override
    {
        state::game = state::Game{};
        state::initTables();
        platform::setRandomSource([this](std::int32_t n) { return rnd.draw(n); });
        platform::setTickSource([this] { return now; });
    }
    void TearDown() override
    {
        platform::setRandomSource({});
        platform::setTickSource({});
    }
    void seed(std::uint32_t s)
    {
        rnd.gen.seed(s);
        rnd.script.clear();
        rnd.bounds.clear();
    }
};
