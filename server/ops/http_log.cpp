// SPDX-License-Identifier: GPL-3.0-or-later
#include "server/ops/http_log.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace server {
namespace {

struct LogQueue {
    std::mutex lock;
    std::condition_variable wake;
    std::string pending;
    std::size_t dropped = 0;  // lines refused since the last write
    bool running = false;
    bool stopping = false;
    bool writerWaiting = false;  // for lines: the one line that finds it so wakes it
    std::thread writer;
};

LogQueue& logQueue()
{
    static LogQueue queue;
    return queue;
}

void writeAll(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written <= 0)
            return;
        // write may take only part of the text; the loop goes on with the remainder.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void runWriter(LogQueue& q)
{
    std::string batch;
    std::unique_lock guard(q.lock);
    for (;;) {
        q.writerWaiting = true;
        q.wake.wait(guard, [&] { return !q.pending.empty() || q.dropped > 0 || q.stopping; });
        q.writerWaiting = false;
        batch.swap(q.pending);
        const std::size_t dropped = q.dropped;
        q.dropped = 0;
        const bool last = q.stopping;
        guard.unlock();
        writeAll(batch);
        if (dropped > 0)
            writeAll(std::to_string(dropped) + " log lines dropped: stderr could not keep up\n");
        batch.clear();
        // The lines of the next while gathered: one wake and one write for many requests,
        // not one for each.
        if (!last)
            std::this_thread::sleep_for(logBatchInterval);
        guard.lock();
        if (last && q.pending.empty())
            return;
    }
}

}  // namespace

void startLog()
{
    LogQueue& q = logQueue();
    std::lock_guard guard(q.lock);
    if (q.running)
        return;
    q.running = true;
    q.stopping = false;
    q.writer = std::thread(runWriter, std::ref(q));
}

void stopLog()
{
    LogQueue& q = logQueue();
    {
        std::lock_guard guard(q.lock);
        if (!q.running)
            return;
        q.stopping = true;
    }
    q.wake.notify_one();
    // Joined with the lock released, since the writer must take it again before it can return.
    q.writer.join();
    std::lock_guard guard(q.lock);
    q.running = false;
}

void logLine(std::string_view text)
{
    LogQueue& q = logQueue();
    std::unique_lock guard(q.lock);
    if (!q.running) {
        guard.unlock();
        std::string line(text);
        line += '\n';
        writeAll(line);
        return;
    }
    if (q.pending.size() + text.size() + 1 > maxPendingLogBytes) {
        ++q.dropped;
        return;
    }
    const bool wake = q.writerWaiting;
    q.writerWaiting = false;
    if (q.pending.capacity() < maxPendingLogBytes)
        q.pending.reserve(maxPendingLogBytes);  // once: the queue never reallocates past its bound
    q.pending.append(text);
    q.pending += '\n';
    guard.unlock();
    if (wake)
        q.wake.notify_one();
}

std::size_t pendingLogBytes()
{
    LogQueue& q = logQueue();
    std::lock_guard guard(q.lock);
    return q.pending.size();
}

void appendEscaped(std::string& out, std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : bytes) {
        // Where char is signed, bytes from 0x80 up would be negative and index outside `hex`.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
            out += c;
        } else {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
    }
}

std::string escapeForLog(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    appendEscaped(out, bytes);
    return out;
}

}  // namespace server
