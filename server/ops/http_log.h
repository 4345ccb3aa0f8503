// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The service's log on stderr: whole lines, written by a thread of their own so that a
// slow reader of stderr never holds up a request. Lines beyond a bound are dropped and
// counted rather than held in memory.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace server {

inline constexpr const char* programName = "sumsprint-highscore";  // in the log and in messages
inline constexpr std::size_t maxPendingLogBytes = 4 << 20;  // queued for the writer thread
// The writer waits this long after each write before it takes the lines queued meanwhile.
inline constexpr auto logBatchInterval = std::chrono::milliseconds(10);

// Starts the writer thread; until then (and after stopLog) lines are written at once.
void startLog();
// Writes what is queued, then ends the writer thread.
void stopLog();

// One line (without its newline). Text from the network must pass through escapeForLog first.
void logLine(std::string_view text);
// Bytes queued for the writer now (at most maxPendingLogBytes), for /metrics.
std::size_t pendingLogBytes();

// Appends `bytes` to `out` with every byte outside printable ASCII, and the quote and
// the backslash, written as \xNN, so that no input can start a line or a control sequence.
void appendEscaped(std::string& out, std::string_view bytes);
std::string escapeForLog(std::string_view bytes);

}  // namespace server
