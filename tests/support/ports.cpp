// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int lowestPort = 1024;              // below: ports for root's services
constexpr int portRangeBelowEphemeral = 12000;  // how many ports below the range to pick from
constexpr int portAttempts = 100;
constexpr int defaultEphemeralLow = 32768;    // the kernel's default when its file is unreadable

bool bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

}  // namespace

int freePort()
{
    int low = defaultEphemeralLow;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::random_device seed;
    std::uniform_int_distribution<int> pick(std::max(lowestPort, low - portRangeBelowEphemeral), low - 1);
    for (int attempt = 0; attempt < portAttempts; ++attempt) {
        const int port = pick(seed);
        if (bindable(port))
            return port;
    }
    ADD_FAILURE() << "no free loopback port";
    return 0;
}

}  // namespace testsupport
