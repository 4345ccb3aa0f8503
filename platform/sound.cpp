// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/sound.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <vorbis/vorbisfile.h>

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr int decodeChunkBytes = 16384;  // bytes asked of the decoder per call

using Clock = std::chrono::steady_clock;
// After the last clip ends the device keeps running this long, so that what the mixer
// has already handed to the sound card drains out before the device is paused.
constexpr std::chrono::milliseconds pauseTail{250};
// How often a clip that should have ended by the clock but still sounds is looked at again.
constexpr std::chrono::milliseconds pauseRecheck{20};
// OpenAL Soft's wave writer starts writing over its own header when it is resumed
// after a pause, so a device of that name is never paused.
constexpr std::string_view waveWriterName = "Wave File Writer";

struct Clip {
    ClipInfo info;
    ALuint buffer = 0;
    ALuint source = 0;
    bool playable = false;  // buffer and source exist
};

ALCdevice* device = nullptr;
ALCcontext* context = nullptr;
std::array<Clip, clipCount> clips;

// The device is paused while no clip sounds, so that the mixer does not mix silence.
// A watcher thread sleeps until the last clip played is due to end and pauses the
// device then; playClip resumes it before the clip starts. Everything below is
// guarded by pauseMutex; playClip and the watcher both touch sources under it.
struct Pauser {
    LPALCDEVICEPAUSESOFT pause = nullptr;
    LPALCDEVICERESUMESOFT resume = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread watcher;
    bool stopping = false;
    bool paused = false;
    Clock::time_point quietAt{};  // when every clip played so far has ended, plus the tail

    // A program may end without stopSound: the watcher is then stopped here, touching no AL.
    ~Pauser()
    {
        if (!watcher.joinable())
            return;
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        watcher.join();
    }
};
Pauser pauser;

bool anyClipSounding()
{
    for (const Clip& clip : clips) {
        if (!clip.playable)
            continue;
        ALint state = AL_STOPPED;
        alGetSourcei(clip.source, AL_SOURCE_STATE, &state);
        if (state == AL_PLAYING)
            return true;
    }
    return false;
}

void watchForSilence()
{
    std::unique_lock lock(pauser.mutex);
    while (!pauser.stopping) {
        if (pauser.paused) {
            pauser.wake.wait(lock);
        } else if (Clock::now() < pauser.quietAt) {
            pauser.wake.wait_until(lock, pauser.quietAt);
        } else if (anyClipSounding()) {
            pauser.quietAt = Clock::now() + pauseRecheck;  // the mixer runs a little behind the clock
        } else {
            pauser.pause(device);
            pauser.paused = true;
        }
    }
}

// Starts pausing the device when silent, where the device supports it.
void startPauser()
{
    if (!alcIsExtensionPresent(device, "ALC_SOFT_pause_device"))
        return;
    // The plain specifier names the library; the "all devices" one names the backend's device.
    const ALCchar* name = alcGetString(device, ALC_ALL_DEVICES_SPECIFIER);
    if (name && std::string_view(name) == waveWriterName)
        return;
    pauser.pause = reinterpret_cast<LPALCDEVICEPAUSESOFT>(alcGetProcAddress(device, "alcDevicePauseSOFT"));
    pauser.resume = reinterpret_cast<LPALCDEVICERESUMESOFT>(alcGetProcAddress(device, "alcDeviceResumeSOFT"));
    if (!pauser.pause || !pauser.resume)
        return;
    pauser.stopping = false;
    pauser.paused = false;
    pauser.quietAt = Clock::now();  // nothing sounds yet: pause at once
    pauser.watcher = std::thread(watchForSilence);
}

// Stops the watcher and leaves the device running (closing it needs no resume).
void stopPauser()
{
    if (!pauser.watcher.joinable())
        return;
    {
        std::lock_guard lock(pauser.mutex);
        pauser.stopping = true;
    }
    pauser.wake.notify_all();
    pauser.watcher.join();
    if (pauser.paused)
        pauser.resume(device);
    pauser.paused = false;
    pauser.pause = nullptr;
    pauser.resume = nullptr;
}

// An OGG file held in memory, read through vorbisfile's callbacks.
struct MemoryFile {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
};

std::size_t readMemory(void* out, std::size_t size, std::size_t count, void* source)
{
    auto* file = static_cast<MemoryFile*>(source);
    if (size == 0)
        return 0;
    const std::size_t items = std::min(count, (file->size - file->pos) / size);
    std::memcpy(out, file->data + file->pos, items * size);
    file->pos += items * size;
    return items;
}

int seekMemory(void* source, ogg_int64_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(source);
    ogg_int64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<ogg_int64_t>(file->pos);
    else if (whence == SEEK_END)
        base = static_cast<ogg_int64_t>(file->size);
    else if (whence != SEEK_SET)
        return -1;
    const ogg_int64_t target = base + offset;
    if (target < 0 || target > static_cast<ogg_int64_t>(file->size))
        return -1;
    file->pos = static_cast<std::size_t>(target);
    return 0;
}

long tellMemory(void* source)
{
    return static_cast<long>(static_cast<MemoryFile*>(source)->pos);
}

// Decodes a whole OGG Vorbis file to interleaved signed 16-bit samples; false on any error.
bool decodeOgg(const QByteArray& bytes, ClipInfo& info, std::vector<std::int16_t>& samples)
{
    MemoryFile file{bytes.constData(), static_cast<std::size_t>(bytes.size()), 0};
    const ov_callbacks callbacks{readMemory, seekMemory, nullptr, tellMemory};
    OggVorbis_File vf;
    if (ov_open_callbacks(&file, &vf, nullptr, 0, callbacks) != 0)
        return false;
    const vorbis_info* vi = ov_info(&vf, -1);
    if (!vi || vi->channels < 1) {
        ov_clear(&vf);
        return false;
    }
    const int channels = vi->channels;
    const int rate = static_cast<int>(vi->rate);
    const ogg_int64_t total = ov_pcm_total(&vf, -1);
    if (total > 0)
        samples.reserve(static_cast<std::size_t>(total) * static_cast<std::size_t>(channels));

    constexpr int bigEndian = std::endian::native == std::endian::big ? 1 : 0;
    std::array<char, decodeChunkBytes> chunk;
    bool ok = true;
    for (;;) {
        int section = 0;
        const long got = ov_read(&vf, chunk.data(), decodeChunkBytes, bigEndian, 2, 1, &section);
        if (got == 0)
            break;
        if (got == OV_HOLE)
            continue;  // a gap in the stream; decoding goes on after it
        if (got < 0) {
            ok = false;
            break;
        }
        const std::size_t old = samples.size();
        samples.resize(old + static_cast<std::size_t>(got) / 2);
        std::memcpy(samples.data() + old, chunk.data(), static_cast<std::size_t>(got) / 2 * 2);
    }
    ov_clear(&vf);
    if (!ok || samples.empty())
        return false;
    info.rate = rate;
    info.channels = channels;
    info.frames = static_cast<std::int64_t>(samples.size()) / channels;
    return true;
}

// Hands decoded samples to OpenAL as one buffer with one source of its own.
bool makePlayable(Clip& clip, const std::vector<std::int16_t>& samples)
{
    if (clip.info.channels > 2)
        return false;
    const ALenum format = clip.info.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16;
    alGetError();
    alGenBuffers(1, &clip.buffer);
    if (alGetError() != AL_NO_ERROR)
        return false;
    alBufferData(clip.buffer, format, samples.data(),
                 static_cast<ALsizei>(samples.size() * sizeof(std::int16_t)), clip.info.rate);
    alGenSources(1, &clip.source);
    if (alGetError() == AL_NO_ERROR) {
        alSourcei(clip.source, AL_BUFFER, static_cast<ALint>(clip.buffer));
        alSourcei(clip.source, AL_LOOPING, AL_FALSE);
        if (alGetError() == AL_NO_ERROR) {
            clip.playable = true;
            return true;
        }
        alDeleteSources(1, &clip.source);
    }
    alDeleteBuffers(1, &clip.buffer);
    clip.buffer = 0;
    clip.source = 0;
    return false;
}

void freeClip(Clip& clip)
{
    if (!context || !clip.playable)
        return;
    alSourceStop(clip.source);
    alDeleteSources(1, &clip.source);
    alDeleteBuffers(1, &clip.buffer);
    clip.source = 0;
    clip.buffer = 0;
    clip.playable = false;
}

const Clip* playableClip(int n)
{
    if (n < 0 || n >= clipCount || !clips[n].playable)
        return nullptr;
    return &clips[n];
}

}  // namespace

bool startSound()
{
    if (context)
        return true;
    device = alcOpenDevice(nullptr);
    if (!device)
        return false;
    // Four mono sources and no effect sends: the library then sets up only the voices we use.
    const ALCint attributes[] = {ALC_MONO_SOURCES, clipCount, ALC_STEREO_SOURCES, 0,
                                 ALC_MAX_AUXILIARY_SENDS, 0, 0};
    context = alcCreateContext(device, attributes);
    if (!context || !alcMakeContextCurrent(context)) {
        if (context)
            alcDestroyContext(context);
        alcCloseDevice(device);
        context = nullptr;
        device = nullptr;
        return false;
    }
    startPauser();
    return true;
}

void loadClips()
{
    freeClips();
    for (int n = 0; n < clipCount; ++n)
        loadClip(n);
}

void loadClip(int n)
{
    if (n < 0 || n >= clipCount)
        return;
    Clip& clip = clips[n];
    {
        std::lock_guard lock(pauser.mutex);
        freeClip(clip);
        clip.info = ClipInfo{};
    }
    QFile file(QStringLiteral(":/sounds/clip%1.ogg").arg(n));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    std::vector<std::int16_t> samples;
    ClipInfo info;
    if (!decodeOgg(bytes, info, samples))
        return;
    std::lock_guard lock(pauser.mutex);  // the watcher reads the sources
    clip.info = info;
    if (context)
        makePlayable(clip, samples);
}

void playClip(int n)
{
    const Clip* clip = playableClip(n);
    if (!clip)
        return;
    std::unique_lock lock(pauser.mutex, std::defer_lock);
    if (pauser.watcher.joinable()) {
        lock.lock();
        if (pauser.paused) {
            pauser.resume(device);
            pauser.paused = false;
        }
        const auto length = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(clip->info.frames) / clip->info.rate));
        pauser.quietAt = std::max(pauser.quietAt, Clock::now() + length + pauseTail);
    }
    // Rewinding first makes a clip that is still sounding start over.
    alSourceRewind(clip->source);
    alSourcePlay(clip->source);
    if (lock.owns_lock()) {
        lock.unlock();
        pauser.wake.notify_all();
    }
}

void freeClips()
{
    std::lock_guard lock(pauser.mutex);  // the watcher reads the sources
    for (Clip& clip : clips)
        freeClip(clip);
}

void stopSound()
{
    if (!context)
        return;
    stopPauser();
    freeClips();
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(context);
    alcCloseDevice(device);
    context = nullptr;
    device = nullptr;
}

ClipInfo clipInfo(int n)
{
    if (n < 0 || n >= clipCount)
        return {};
    return clips[n].info;
}

bool soundAvailable()
{
    return context != nullptr;
}

bool soundMixing()
{
    if (!context)
        return false;
    std::lock_guard lock(pauser.mutex);
    return !pauser.paused;
}

bool clipPlaying(int n)
{
    const Clip* clip = playableClip(n);
    if (!clip)
        return false;
    ALint state = AL_STOPPED;
    alGetSourcei(clip->source, AL_SOURCE_STATE, &state);
    return state == AL_PLAYING;
}

std::int64_t clipPosition(int n)
{
    const Clip* clip = playableClip(n);
    if (!clip)
        return -1;
    ALint offset = 0;
    alGetSourcei(clip->source, AL_SAMPLE_OFFSET, &offset);
    return offset;
}

}  // namespace platform
