// SPDX-License-Identifier: GPL-3.0-or-later
// The relaunch passes the new process no file descriptors but 0, 1 and 2, whatever
// the old one had open (files, pipes, sockets), with or without close-on-exec.
#include "platform/widgets/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef FD_PROBE_PATH
#error FD_PROBE_PATH names the probe program
#endif

TEST(Relaunch, PassesOnlyStandardDescriptors)
{
    char dir[] = "/tmp/sumsprint-fds-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/fds";
    setenv("SUMSPRINT_FD_PROBE_OUT", out.c_str(), 1);

    // What a game has open: a written file (frame trace, sound output), a pipe, a socket pair.
    std::vector<int> open;
    open.push_back(::open((std::string(dir) + "/trace").c_str(), O_WRONLY | O_CREAT, 0600));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    open.insert(open.end(), {pipeFds[0], pipeFds[1]});
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    open.insert(open.end(), {pair[0], pair[1]});
    open.push_back(fcntl(pair[0], F_DUPFD, 40));  // a high number too
    for (int fd : open)
        ASSERT_GE(fd, 3);

    platform::launchDetached(FD_PROBE_PATH);

    std::string fds;
    for (int i = 0; i < 200 && fds.empty(); ++i) {
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        fds = text.str();
        if (fds.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(fds, "0\n1\n2\n");
    for (int fd : open)
        close(fd);
    std::remove(out.c_str());
    std::remove((std::string(dir) + "/trace").c_str());
    rmdir(dir);
}
