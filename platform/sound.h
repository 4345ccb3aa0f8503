// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Sound clips: decoded from OGG Vorbis held in memory, played through OpenAL.
// Without an audio device every call does nothing and the game runs silent.
#include <cstdint>

namespace platform {

inline constexpr int clipCount = 4;

// Opens the audio device and context; false (and silent from then on) when none opens.
bool startSound();
// Decodes clips 0..3 from the program's resources into playable buffers.
void loadClips();
// Decodes clip n alone (start-up spreads the clips over several passes).
void loadClip(int n);
// Plays clip n once from its start; restarts it when still playing; never blocks.
void playClip(int n);
// Frees the four clips (before a relaunch).
void freeClips();
// Closes the context and device.
void stopSound();

// For tests: what a clip decoded to (0 when it failed to load).
struct ClipInfo {
    int rate = 0;
    int channels = 0;
    std::int64_t frames = 0;
};
ClipInfo clipInfo(int n);
bool soundAvailable();
// For tests: whether the device is mixing now (false while it is paused for silence).
bool soundMixing();
// For tests: whether clip n is sounding now, and its play position in frames
// from its start (-1 when the clip cannot play).
bool clipPlaying(int n);
std::int64_t clipPosition(int n);

}  // namespace platform
