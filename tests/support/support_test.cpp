// SPDX-License-Identifier: GPL-3.0-or-later
// The test-support library itself: where a child's streams go, its exit codes, its
// process group, the bounded wait, free ports and the test's own folders.
#include "tests/support/files.h"
#include "tests/support/ports.h"
#include "tests/support/process.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace {

constexpr auto childLimit = std::chrono::seconds(20);  // a child that takes longer has hung

class SupportFolder : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir("sumsprint-support-test"); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

TEST_F(SupportFolder, TheChildsStreamsGoWhereTheOptionsSay)
{
    const std::string script = "read -r line; echo \"out $line $(pwd -P)\"; echo err >&2; exit 3";
    struct Case {
        const char* label;
        SpawnOptions options;
        std::string output, error;  // the files' contents afterwards
    };
    const std::string out = dir + "/out", err = dir + "/err";
    const std::string here = std::filesystem::current_path().string();
    const std::vector<Case> cases = {
        {"both into one file", {.outputPath = out}, "out in " + here + "\nerr\n", ""},
        {"errors apart, in a working folder", {.outputPath = out, .errorPath = err, .workDir = dir},
         "out in " + dir + "\n", "err\n"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        ASSERT_EQ(write(input[1], "in\n", 3), 3);
        close(input[1]);
        c.options.inputFd = input[0];
        const pid_t pid = spawn({"/bin/sh", "-c", script}, c.options);
        close(input[0]);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(waitExit(pid), 3);
        EXPECT_EQ(readFile(out), c.output);
        EXPECT_EQ(readFile(err), c.error);
    }
}

TEST_F(SupportFolder, OutputOntoADescriptorReachesTheReader)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = spawn({"/bin/sh", "-c", "printf piped"}, {.outputFd = fds[1], .errorPath = dir + "/err"});
    close(fds[1]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0);
    char buf[16] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf), "piped");
    close(fds[0]);
}

TEST(Spawn, AnOwnGroupAndASignalShowInTheExitCode)
{
    const pid_t pid = spawn({"/bin/sleep", "30"}, {.ownGroup = true});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(getpgid(pid), pid);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid), 128 + SIGTERM);

    const pid_t same = spawn({"/bin/sleep", "30"});
    ASSERT_GT(same, 0);
    EXPECT_EQ(getpgid(same), getpgrp());
    ASSERT_EQ(kill(same, SIGKILL), 0);
    EXPECT_EQ(waitExit(same), 128 + SIGKILL);
}

TEST(Spawn, AMissingProgramGivesNoChild)
{
    EXPECT_EQ(spawn({"/nonexistent/program"}), -1);
    EXPECT_EQ(spawn({}), -1);
    EXPECT_EQ(waitExit(-1), -1);
}

TEST(WaitFor, HoldsAtOnceOrGivesUpOnlyAfterItsBound)
{
    int calls = 0;
    EXPECT_TRUE(waitFor([&] { return ++calls == 3; }, childLimit));
    EXPECT_EQ(calls, 3);

    constexpr auto bound = std::chrono::milliseconds(50);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waitFor([] { return false; }, bound));
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound);
}

TEST(FreePort, IsBelowTheOutgoingRangeAndCanBeBound)
{
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    for (int i = 0; i < 5; ++i) {
        const int port = freePort();
        EXPECT_GE(port, 1024);
        EXPECT_LT(port, low);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
        close(fd);
    }
}

TEST(Files, AFreshFolderIsCanonicalAndGoesWithEverythingInIt)
{
    const std::string dir = makeTempDir("sumsprint-support-test");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(std::filesystem::canonical(dir).string(), dir);
    const std::string second = makeTempDir("sumsprint-support-test");
    EXPECT_NE(dir, second);
    removeTree(second);
    const std::string bytes("a\0b\r\n", 5);
    std::filesystem::create_directories(dir + "/below");
    std::ofstream(dir + "/below/file", std::ios::binary) << bytes;
    EXPECT_EQ(readFile(dir + "/below/file"), bytes);
    EXPECT_EQ(readFile(dir + "/missing"), "");
    removeTree(dir);
    EXPECT_FALSE(std::filesystem::exists(dir));
    removeTree(dir);  // gone already: nothing happens
}

}  // namespace
