// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Starts the shell on the offscreen platform once per test, with the process
// seams turned into observable effects.
#include "app/shell.h"
#include "platform/widgets/process.h"
#include "platform/widgets/window.h"
#include "state/game_state.h"
#include "tests/state/screen_state_print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct ProgramEnded {
    int code;
};

// A fresh window, started as a launch without arguments would be: unpaced, with the
// pointer held outside it. False when the start-up failed.
inline bool startGameForTest()
{
    platform::closeMainWindow();
    static int argc = 1;
    static char name[] = "sumsprint";
    static char* argv[] = {name, nullptr};
    if (!app::prepareStartUp(argc, argv))
        return false;
    platform::setPacing(false);
    platform::setPointerOverride(true, -1, -1);
    return true;
}

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        launches.clear();
        platform::setLaunchHook([this](const std::string& path) { launches.push_back(path); });
        platform::setExitHook([](int code) { throw ProgramEnded{code}; });
        platform::setPacing(false);
        ASSERT_TRUE(startGameForTest());
    }
    void TearDown() override
    {
        platform::setPointerOverride(false);
        EXPECT_EQ(state::game.refusedScreenStates, 0) << "a window state change outside the listed transitions";
    }

    // Runs passes until the program ends; returns the number of passes run.
    int passesUntilEnd(int limit)
    {
        for (int i = 1; i <= limit; ++i) {
            try {
                app::runPass();
            } catch (const ProgramEnded& e) {
                exitCode = e.code;
                return i;
            }
        }
        return -1;
    }

    std::vector<std::string> launches;
    int exitCode = -1;
};
