// SPDX-License-Identifier: GPL-3.0-or-later
// The clips on OpenAL's null device: decoding, restarting and mixing.
#include "platform/sound.h"
#include "tests/platform/expected_clips.h"
#include "tests/platform/openal_drivers.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

using testsupport::waitFor;

namespace {

// OpenAL's null device mixes in real time without sound hardware.
[[maybe_unused]] testing::Environment* const nullDevice =
    testing::AddGlobalTestEnvironment(new OpenAlDrivers("null"));

// The bound of every wait for the mixer; it only keeps a broken run finite.
constexpr auto clipWaitLimit = std::chrono::seconds(5);

class SoundOnNullDevice : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::startSound());
        platform::loadClips();
    }
    void TearDown() override
    {
        platform::freeClips();
        platform::stopSound();
    }
};

TEST_F(SoundOnNullDevice, ClipsDecodeToTheirRatesAndLengthsInMono)
{
    EXPECT_TRUE(platform::soundAvailable());
    for (const ExpectedClip& e : expectedClips) {
        SCOPED_TRACE(e.n);
        const platform::ClipInfo info = platform::clipInfo(e.n);
        EXPECT_EQ(info.rate, e.rate);
        EXPECT_EQ(info.channels, 1);
        EXPECT_NEAR(static_cast<double>(info.frames) / e.rate, e.seconds, clipLengthTolerance);
    }
}

TEST_F(SoundOnNullDevice, OutOfRangeClipsReportNothingAndPlayNothing)
{
    for (int n : {-1, platform::clipCount, 1000}) {
        SCOPED_TRACE(n);
        platform::playClip(n);
        EXPECT_FALSE(platform::clipPlaying(n));
        EXPECT_EQ(platform::clipPosition(n), -1);
        EXPECT_EQ(platform::clipInfo(n).frames, 0);
    }
}

TEST_F(SoundOnNullDevice, PlayingAClipAgainRestartsItFromTheStart)
{
    constexpr std::int64_t playedFrames = 44100 / 5;    // 0.2 s into clip 0
    constexpr std::int64_t nearStartFrames = 44100 / 10;  // restart lands within 0.1 s of 0
    platform::playClip(0);
    ASSERT_TRUE(waitFor([&] { return platform::clipPosition(0) > playedFrames; }, clipWaitLimit));
    ASSERT_TRUE(platform::clipPlaying(0));
    platform::playClip(0);
    EXPECT_TRUE(platform::clipPlaying(0));
    EXPECT_LT(platform::clipPosition(0), nearStartFrames);
}

TEST_F(SoundOnNullDevice, DifferentClipsPlayAtOnce)
{
    platform::playClip(0);
    platform::playClip(2);
    platform::playClip(1);
    EXPECT_TRUE(platform::clipPlaying(0));
    EXPECT_TRUE(platform::clipPlaying(1));
    EXPECT_TRUE(platform::clipPlaying(2));
    EXPECT_FALSE(platform::clipPlaying(3));
}

TEST_F(SoundOnNullDevice, AClipPlaysOnceAndStops)
{
    platform::playClip(3);  // 1.02 s
    ASSERT_TRUE(platform::clipPlaying(3));
    EXPECT_TRUE(waitFor([] { return !platform::clipPlaying(3); }, clipWaitLimit));
}

TEST_F(SoundOnNullDevice, FreedClipsKeepTheirInfoButNoLongerPlay)
{
    platform::playClip(0);
    platform::freeClips();
    platform::playClip(0);
    EXPECT_FALSE(platform::clipPlaying(0));
    EXPECT_EQ(platform::clipPosition(0), -1);
    EXPECT_EQ(platform::clipInfo(0).rate, 44100);
    platform::freeClips();  // a second free does nothing
}

// While no clip sounds the device is paused, so the mixer does not mix silence; a clip
// resumes it before it starts and it runs on until every clip has played to its end.
TEST_F(SoundOnNullDevice, TheDevicePausesWhenSilentAndResumesAtOnceForAClip)
{
    ASSERT_TRUE(waitFor([] { return !platform::soundMixing(); }, clipWaitLimit));
    platform::playClip(3);
    EXPECT_TRUE(platform::soundMixing());  // already mixing when playClip returns
    EXPECT_TRUE(waitFor([] { return platform::clipPosition(3) > 0; }, clipWaitLimit));
    ASSERT_TRUE(waitFor([] { return !platform::clipPlaying(3) && !platform::soundMixing(); }, clipWaitLimit));
    platform::playClip(1);  // again after a pause
    EXPECT_TRUE(platform::soundMixing());
    EXPECT_TRUE(waitFor([] { return platform::clipPosition(1) > 0; }, clipWaitLimit));
}

TEST_F(SoundOnNullDevice, ClipsPlayToTheirEndsBeforeTheDevicePauses)
{
    constexpr double endTolerance = 0.3;  // seconds short of its end a clip may be last seen (polling)
    ASSERT_TRUE(waitFor([] { return !platform::soundMixing(); }, clipWaitLimit));
    const platform::ClipInfo info3 = platform::clipInfo(3), info1 = platform::clipInfo(1);
    ASSERT_GT(info3.frames, 0);
    ASSERT_GT(info1.frames, 0);
    platform::playClip(3);
    // Clip 1 starts half-way through clip 3 and ends after it: the device must wait for it.
    ASSERT_TRUE(waitFor([&] { return platform::clipPosition(3) > info3.frames / 2; }, clipWaitLimit));
    platform::playClip(1);
    std::int64_t last3 = 0, last1 = 0;
    bool pausedWhileSounding = false;
    ASSERT_TRUE(waitFor([&] {
        const bool sounding3 = platform::clipPlaying(3), sounding1 = platform::clipPlaying(1);
        if (sounding3)
            last3 = std::max(last3, platform::clipPosition(3));
        if (sounding1)
            last1 = std::max(last1, platform::clipPosition(1));
        if ((sounding3 || sounding1) && !platform::soundMixing())
            pausedWhileSounding = true;
        return !sounding3 && !sounding1;
    }, std::chrono::milliseconds(10000)));
    EXPECT_FALSE(pausedWhileSounding);
    const auto seconds = [](std::int64_t frames, const platform::ClipInfo& info) {
        return static_cast<double>(frames) / info.rate;
    };
    EXPECT_GT(seconds(last3, info3), seconds(info3.frames, info3) - endTolerance);
    EXPECT_GT(seconds(last1, info1), seconds(info1.frames, info1) - endTolerance);
    EXPECT_TRUE(waitFor([] { return !platform::soundMixing(); }, clipWaitLimit));
}

}  // namespace
