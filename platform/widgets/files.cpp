// SPDX-License-Identifier: GPL-3.0-or-later
// The files of the local pages on the desktop: the cache folder, the private page
// folder, bounded reads and replacement through a temporary file, in plain POSIX.
#include "platform/widgets/download.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

constexpr mode_t cacheFolderMode = 0700;

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/tmp";
}

// Makes one folder level; an existing folder is left as it is.
void makeFolder(const std::string& path)
{
    mkdir(path.c_str(), cacheFolderMode);
}

// The folder itself (a link is not followed) must be a folder of the user's own; wider
// rights are narrowed.
bool makePrivateFolder(const std::string& path)
{
    makeFolder(path);
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
    if (ok && (st.st_mode & 07777) != cacheFolderMode)
        ok = fchmod(fd, cacheFolderMode) == 0;
    close(fd);
    return ok;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

CacheFolder openCacheFolder()
{
    std::string base;
    // Only an absolute XDG_CACHE_HOME counts.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        base = homeFolder() + "/.cache";
    }
    makeFolder(base);
    CacheFolder folder;
    folder.path = base + "/" + cacheFolderName;
    folder.usable = makePrivateFolder(folder.path);
    return folder;
}

std::string privatePageFolder()
{
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/sumsprint-XXXXXX";
        return mkdtemp(pattern.data()) ? pattern : std::string();
    }();
    return folder;
}

std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    std::string bytes;
    std::vector<char> chunk(64 * 1024);
    while (bytes.size() < maxBytes) {
        const size_t want = std::min(chunk.size(), maxBytes - bytes.size());
        const ssize_t n = read(fd, chunk.data(), want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        bytes.append(chunk.data(), static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

bool replaceFile(const std::string& path, std::string_view contents)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, contents);
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace platform
