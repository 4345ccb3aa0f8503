// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/widgets/process.h"

#include "platform/widgets/topview.h"

#include <cstdlib>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>

extern char** environ;

namespace platform {
namespace {

constexpr int firstUninheritedFd = 3;  // after stdin, stdout, stderr

std::function<void(const std::string&)> launchHook;
std::function<void(int)> exitHook;

}  // namespace

std::string ownExecutablePath()
{
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

void launchDetached(const std::string& path)
{
    if (launchHook) {
        launchHook(path);
        return;
    }
    // No arguments beyond the program's own name; the environment and working folder carry over.
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The new process gets standard input, output and error and nothing else of ours
    // (frame trace, sound output file, display connection...).
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addclosefrom_np(&files, firstUninheritedFd);
    pid_t pid = 0;
    posix_spawn(&pid, path.c_str(), &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
}

void exitProcess(int code)
{
    if (exitHook)
        exitHook(code);
    // A page layout still running on a worker would read Qt's data as the exit frees it.
    if (!finishPageWorkers(std::chrono::milliseconds(0))) {
        std::fflush(nullptr);
        std::_Exit(code);
    }
    std::exit(code);
}

void setLaunchHook(std::function<void(const std::string&)> hook) { launchHook = std::move(hook); }
void setExitHook(std::function<void(int)> hook) { exitHook = std::move(hook); }

}  // namespace platform
