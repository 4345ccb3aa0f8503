// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Folders and files of a test's own.
#include <string>
#include <string_view>

namespace testsupport {

// A fresh folder STEM-XXXXXX under $TMPDIR (else /tmp), as the kernel names it (links
// resolved: a process's working folder compares equal); removed by removeTree.
std::string makeTempDir(std::string_view stem);
// Removes `path` and everything below it; nothing when it is gone already.
void removeTree(const std::string& path);
// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace testsupport
