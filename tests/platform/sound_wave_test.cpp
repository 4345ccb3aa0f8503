// SPDX-License-Identifier: GPL-3.0-or-later
// The clips through OpenAL's wave writer: what a played clip sends to the device.
// The writer mixes in real time into a WAV file named by a config file that this
// test writes and hands to OpenAL through ALSOFT_CONF before the first ALC call.
#include "platform/sound.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using testsupport::waitFor;

namespace {

namespace fs = std::filesystem;

fs::path workDir;
fs::path wavPath;

class WaveDeviceConfig : public testing::Environment {
public:
    void SetUp() override
    {
        workDir = fs::temp_directory_path() / ("sumsprint-wave-" + std::to_string(getpid()));
        fs::create_directories(workDir);
        wavPath = workDir / "out.wav";
        const fs::path conf = workDir / "alsoft.conf";
        std::ofstream(conf) << "[general]\ndrivers=wave\n\n[wave]\nfile=" << wavPath.string() << "\n";
        unsetenv("ALSOFT_DRIVERS");  // it would override the config's driver list
        setenv("ALSOFT_CONF", conf.c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(workDir, ignored);
    }
};

[[maybe_unused]] testing::Environment* const waveConfig =
    testing::AddGlobalTestEnvironment(new WaveDeviceConfig);

// The bound of every wait for the mixer; it only keeps a broken run finite.
constexpr auto clipWaitLimit = std::chrono::seconds(5);

std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16
         | std::uint32_t(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

struct WavSamples {
    bool ok = false;
    std::size_t count = 0;  // samples over all channels
    double peak = 0;        // largest magnitude, full scale 1
};

// Reads the PCM (8/16/32-bit integer) or 32-bit float data of a WAV file.
WavSamples readWav(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
    WavSamples out;
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return out;
    int format = 0, bits = 0;
    std::size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const unsigned char* chunk = b.data() + pos;
        std::size_t size = le32(chunk + 4);
        const std::size_t body = pos + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0 && body + 16 <= b.size()) {
            format = le16(b.data() + body);
            bits = le16(b.data() + body + 14);
            if (format == 0xFFFE && body + 26 <= b.size())
                format = le16(b.data() + body + 24);  // the sub-format's first two bytes
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (size == 0 || body + size > b.size())
                size = b.size() - body;  // header not yet finalised: take the rest
            const std::size_t width = static_cast<std::size_t>(bits / 8);
            if (width == 0 || (format != 1 && format != 3))
                return out;
            out.count = size / width;
            for (std::size_t i = 0; i < out.count; ++i) {
                const unsigned char* s = b.data() + body + i * width;
                double v = 0;
                if (format == 3 && width == 4) {
                    float f;
                    std::memcpy(&f, s, 4);
                    v = f;
                } else if (width == 1) {
                    v = (s[0] - 128) / 128.0;
                } else if (width == 2) {
                    v = static_cast<std::int16_t>(le16(s)) / 32768.0;
                } else if (width == 4) {
                    v = static_cast<std::int32_t>(le32(s)) / 2147483648.0;
                } else {
                    return out;
                }
                out.peak = std::max(out.peak, std::fabs(v));
            }
            out.ok = true;
            return out;
        }
        pos = body + size + (size & 1);
    }
    return out;
}

// Runs the wave device for at least `frames` of clip `n` (or, with n < 0, for
// as long with nothing played), closes it and reads what it wrote.
WavSamples recordWhilePlaying(int n, std::int64_t frames)
{
    constexpr std::uintmax_t wantedBytes = 64 * 1024;  // a few hundred ms of output
    EXPECT_TRUE(platform::startSound());
    platform::loadClips();
    if (n >= 0) {
        platform::playClip(n);
        EXPECT_TRUE(waitFor([&] { return platform::clipPosition(n) >= frames; }, clipWaitLimit));
    } else {
        EXPECT_TRUE(waitFor([&] {
            std::error_code ec;
            return fs::file_size(wavPath, ec) >= wantedBytes;
        }, clipWaitLimit));
    }
    platform::freeClips();
    platform::stopSound();
    return readWav(wavPath);
}

TEST(SoundOnWaveDevice, APlayedClipWritesNonSilentSamples)
{
    constexpr double audiblePeak = 0.05;  // full scale 1; the clips peak near 0.7
    const WavSamples wav = recordWhilePlaying(1, 44100 / 2);
    ASSERT_TRUE(wav.ok);
    EXPECT_GT(wav.count, 0u);
    EXPECT_GT(wav.peak, audiblePeak);
}

TEST(SoundOnWaveDevice, NothingPlayedWritesSilence)
{
    const WavSamples wav = recordWhilePlaying(-1, 0);
    ASSERT_TRUE(wav.ok);
    EXPECT_GT(wav.count, 0u);
    EXPECT_EQ(wav.peak, 0.0);
}

}  // namespace
