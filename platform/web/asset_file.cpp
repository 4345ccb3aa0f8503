// SPDX-License-Identifier: GPL-3.0-or-later
// The page's fetched assets (glue.js keeps them in Module.web.assets by plain name).
#include "platform/asset_file.h"

#include <emscripten.h>

namespace platform::web {

std::optional<std::string> readAsset(const std::string& name, std::size_t maxBytes)
{
    const int size = EM_ASM_INT({
        var bytes = Module.web.assets[UTF8ToString($0)];
        return bytes ? bytes.length : -1;
    }, name.c_str());
    if (size < 0 || static_cast<std::size_t>(size) > maxBytes)
        return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    EM_ASM({ HEAPU8.set(Module.web.assets[UTF8ToString($0)], $1); }, name.c_str(), bytes.data());
    return bytes;
}

}  // namespace platform::web
