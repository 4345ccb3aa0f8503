// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// In the browser: the files the page fetches for the program (the font and the clips),
// held by the page as they arrive and copied into the program's memory when read.
#include <cstddef>
#include <optional>
#include <string>

namespace platform::web {

// The whole asset; nullopt when it has not arrived (or failed) or is larger than maxBytes.
std::optional<std::string> readAsset(const std::string& name, std::size_t maxBytes);

}  // namespace platform::web
