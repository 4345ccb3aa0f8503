// SPDX-License-Identifier: GPL-3.0-or-later
// The files of the local pages in the browser, which gives a page no file system: held
// in the program's memory under the paths the desktop would use. The answers of the
// service and the pages made from them come and go one or two at a time, so a few
// files are kept, the one written longest ago making room for a new one.
#include "platform/widgets/download.h"

#include <algorithm>
#include <vector>

namespace platform {
namespace {

constexpr std::size_t maxFiles = 8;  // each at most an answer (downloadMaxBytes) and its page
constexpr const char* cacheBase = "/cache/";
constexpr const char* pageFolder = "/pages";

struct File {
    std::string path;
    std::string bytes;
};
std::vector<File> files;  // oldest written first

std::vector<File>::iterator find(const std::string& path)
{
    return std::find_if(files.begin(), files.end(), [&](const File& f) { return f.path == path; });
}

}  // namespace

CacheFolder openCacheFolder() { return {std::string(cacheBase) + cacheFolderName, true}; }

std::string privatePageFolder() { return pageFolder; }

std::optional<std::string> readFileBounded(const std::string& path, std::size_t maxBytes)
{
    const auto it = find(path);
    if (it == files.end())
        return std::nullopt;
    return it->bytes.substr(0, maxBytes);
}

bool replaceFile(const std::string& path, std::string_view contents)
{
    if (const auto it = find(path); it != files.end())
        files.erase(it);
    if (files.size() >= maxFiles)
        files.erase(files.begin());
    files.push_back({path, std::string(contents)});
    return true;
}

}  // namespace platform
