// SPDX-License-Identifier: GPL-3.0-or-later
// Sound in the browser: the four clips decoded here from the same Ogg Vorbis files
// (stb_vorbis) and played through Web Audio. A browser that holds audio back until a
// gesture gets it with the first click or key (glue.js); without audio the game runs
// silent.
#include "platform/sound.h"

#include "platform/asset_file.h"


#include <emscripten.h>

#include <cstdlib>
#include <optional>
#include <string>

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Weverything"
#define STB_VORBIS_NO_STDIO
#include <stb/stb_vorbis.h>
#pragma clang diagnostic pop

namespace platform {
namespace {

constexpr std::size_t clipMaxBytes = 1024 * 1024;  // a clip file; ours are 10 to 40 KB
bool available = false;
ClipInfo clips[clipCount];
bool waiting[clipCount] = {};  // asked for before its file arrived

}  // namespace

// The page hands over a clip that arrived after the game asked for it.
extern "C" EMSCRIPTEN_KEEPALIVE void webClipArrived(int n)
{
    if (n >= 0 && n < clipCount && waiting[n])
        loadClip(n);
}

bool startSound()
{
    available = EM_ASM_INT({ return Module.web.startAudio(); }) != 0;
    return available;
}

void loadClip(int n)
{
    if (n < 0 || n >= clipCount || !available)
        return;
    const std::optional<std::string> bytes =
        web::readAsset("clip" + std::to_string(n) + ".ogg", clipMaxBytes);
    waiting[n] = !bytes;
    if (!bytes)
        return;
    int channels = 0, rate = 0;
    short* samples = nullptr;
    const int frames = stb_vorbis_decode_memory(reinterpret_cast<const unsigned char*>(bytes->data()),
                                                static_cast<int>(bytes->size()), &channels, &rate, &samples);
    if (frames > 0 && samples) {
        EM_ASM({ Module.web.loadClip($0, $1, $2, $3, $4); }, n, samples, frames, channels, rate);
        clips[n] = {rate, channels, frames};
    }
    std::free(samples);
}

void loadClips()
{
    for (int n = 0; n < clipCount; ++n)
        loadClip(n);
}

void playClip(int n)
{
    // the page's trace sees every play, also of a clip that cannot sound
    if (n >= 0 && n < clipCount)
        EM_ASM({ Module.web.playClip($0); }, n);
}

void freeClips()
{
    EM_ASM({ Module.web.freeClips(); });
    for (ClipInfo& c : clips)
        c = ClipInfo{};
}

void stopSound()
{
    freeClips();
    EM_ASM({ Module.web.stopAudio(); });
    available = false;
}

ClipInfo clipInfo(int n) { return n >= 0 && n < clipCount ? clips[n] : ClipInfo{}; }
bool soundAvailable() { return available; }
bool soundMixing() { return available; }
bool clipPlaying(int n) { return EM_ASM_INT({ return Module.web.clipPlaying($0); }, n) != 0; }
std::int64_t clipPosition(int n)
{
    if (n < 0 || n >= clipCount || clips[n].frames == 0)
        return -1;
    return EM_ASM_INT({ return Module.web.clipPosition($0); }, n);
}

}  // namespace platform
