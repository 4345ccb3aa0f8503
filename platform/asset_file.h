// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// In the browser: the files the page puts into the program's file system before it starts (/assets):
// the font and the clips. Read whole, at most maxBytes; nullopt when missing.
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
    std::string bytes(maxBytes, '\0');
    const std::size_t n = std::fread(bytes.data(), 1, maxBytes, f);
    std::fclose(f);
    bytes.resize(n);
    return bytes;
}

}  // namespace platform::web
