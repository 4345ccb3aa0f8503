// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testsupport {

namespace {

constexpr int fileMode = 0644;

// The file actions and attributes of `options`, destroyed with it.
class SpawnSetup {
public:
    explicit SpawnSetup(const SpawnOptions& options)
    {
        posix_spawn_file_actions_init(&actions);
        if (options.inputFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.inputFd, 0);
        if (options.outputFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
        else if (!options.outputPath.empty())
            posix_spawn_file_actions_addopen(&actions, 1, options.outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             fileMode);
        if (!options.errorPath.empty())
            posix_spawn_file_actions_addopen(&actions, 2, options.errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             fileMode);
        else if (options.outputFd >= 0 || !options.outputPath.empty())
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (!options.workDir.empty())
            posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
        posix_spawnattr_init(&attributes);
        if (options.ownGroup) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
    }
    ~SpawnSetup()
    {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

pid_t spawn(const std::vector<std::string>& args, const SpawnOptions& options)
{
    if (args.empty())
        return -1;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const SpawnSetup setup(options);
    pid_t pid = -1;
    return posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ) == 0 ? pid : -1;
}

int exitCodeOf(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

int waitExit(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return exitCodeOf(status);
}

}  // namespace testsupport
