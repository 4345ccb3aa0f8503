// SPDX-License-Identifier: GPL-3.0-or-later
// The clips when no audio device opens: decoded all the same, and silent.
// OpenAL is given a driver list naming no real backend, so that no device can open.
#include "platform/sound.h"
#include "tests/platform/expected_clips.h"
#include "tests/platform/openal_drivers.h"

#include <gtest/gtest.h>


namespace {

[[maybe_unused]] testing::Environment* const noBackend =
    testing::AddGlobalTestEnvironment(new OpenAlDrivers("nonexistent"));

TEST(SoundWithoutDevice, StartFailsAndEveryCallDoesNothing)
{
    EXPECT_FALSE(platform::startSound());
    EXPECT_FALSE(platform::soundAvailable());
    platform::loadClips();
    for (int n = -1; n <= platform::clipCount; ++n) {
        SCOPED_TRACE(n);
        platform::playClip(n);
        platform::playClip(n);
        EXPECT_FALSE(platform::clipPlaying(n));
        EXPECT_EQ(platform::clipPosition(n), -1);
    }
    platform::freeClips();
    platform::stopSound();
    EXPECT_FALSE(platform::startSound());  // still none on a second try
    platform::stopSound();
}

TEST(SoundWithoutDevice, ClipsAreDecodedAllTheSame)
{
    ASSERT_FALSE(platform::startSound());
    platform::loadClips();
    for (const ExpectedClip& e : expectedClips) {
        SCOPED_TRACE(e.n);
        const platform::ClipInfo info = platform::clipInfo(e.n);
        EXPECT_EQ(info.rate, e.rate);
        EXPECT_EQ(info.channels, 1);
        EXPECT_NEAR(static_cast<double>(info.frames) / e.rate, e.seconds, clipLengthTolerance);
    }
}

}  // namespace
