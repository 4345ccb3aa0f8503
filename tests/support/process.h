// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Starting a program as a child process and collecting its exit code. A test finds its
// children by the pid spawn gave, never by name.
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Where the child's standard streams go; an empty path (or -1) keeps this process's. The
// braces on the strings let callers name only the fields they set.
struct SpawnOptions {
    std::string outputPath{};  // standard output, the file made afresh
    int outputFd = -1;         // standard output onto this descriptor instead (a pipe, say)
    std::string errorPath{};   // standard error, the file made afresh; empty: where the output goes
    int inputFd = -1;          // standard input from this descriptor
    std::string workDir{};     // the child's working folder; empty: this process's
    bool ownGroup = false;     // a process group of its own, spared by a signal to this one's
};

// Starts args[0] (a path) with the arguments after it; its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const SpawnOptions& options = {});

// The exit code in a waitpid status, 128 + the signal when one ended it, -1 otherwise.
int exitCodeOf(int waitStatus);

// Waits for the child `pid` to end; its exitCodeOf, or -1 when it cannot be waited for.
int waitExit(pid_t pid);

}  // namespace testsupport
