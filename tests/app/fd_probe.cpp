// SPDX-License-Identifier: GPL-3.0-or-later
// Started by the relaunch test: writes the file descriptors it was started with, one
// per line, to the file named by SUMSPRINT_FD_PROBE_OUT, then ends.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main()
{
    const char* out = std::getenv("SUMSPRINT_FD_PROBE_OUT");
    if (!out)
        return 2;
    std::string found;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 3;
    const int own = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        if (std::atoi(e->d_name) != own)
            found += std::string(e->d_name) + "\n";
    }
    closedir(dir);
    const std::string tmp = std::string(out) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "we");
    if (!f)
        return 4;
    std::fputs(found.c_str(), f);
    std::fclose(f);
    return std::rename(tmp.c_str(), out) == 0 ? 0 : 5;
}
