// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Every test gets its own cache folder (XDG_CACHE_HOME in a fresh temporary folder),
// a fresh game state and the download time-outs restored afterwards.
#include "platform/widgets/download.h"
#include "state/game_state.h"
#include "tests/state/screen_state_print.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// Steers the code under test through process-wide environment variables and the global game, so
// tests sharing a process must run one after another. SetUp prepares both before the test body,
// which may then call useHost, look under cacheDir and load files with readWhole. TearDown checks
// the game and undoes the host setting.
inline std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CacheTest : public ::testing::Test {
protected:
    std::filesystem::path tempRoot;

    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sumsprint-hs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        tempRoot = pattern;
        setenv("XDG_CACHE_HOME", (tempRoot / "cache").c_str(), 1);
        unsetenv("SUMSPRINT_HIGHSCORE_HOST");
        state::game = state::Game{};
        state::initTables();
    }
    void TearDown() override
    {
        EXPECT_EQ(state::game.refusedScreenStates, 0) << "a window state change outside the listed transitions";
        platform::resetDownloadTimeouts();
        unsetenv("SUMSPRINT_HIGHSCORE_HOST");
        std::error_code ignored;
        std::filesystem::remove_all(tempRoot, ignored);
    }
    std::filesystem::path cacheDir() const { return tempRoot / "cache" / "sumsprint"; }
    void useHost(const std::string& host) { setenv("SUMSPRINT_HIGHSCORE_HOST", host.c_str(), 1); }
};
