// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// In the browser: the files the page puts into the program's file system before it starts (/assets):
// the font and the clips. Read whole; nullopt when missing or larger than maxBytes.
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

namespace platform::web {

inline std::optional<std::string> readAsset(const std::string& name, std::size_t maxBytes)
{
    std::FILE* f = std::fopen(("/assets/" + name).c_str(), "rb");
    if (!f)
        return std::nullopt;
    // as many bytes as the file holds: the bound is not filled first
    const long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    if (size < 0 || static_cast<unsigned long>(size) > maxBytes || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    if (n != bytes.size())
        return std::nullopt;
    return bytes;
}

}  // namespace platform::web
