// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Loopback ports for servers a test starts itself with a port given up front.

namespace testsupport {

// A loopback port free at the moment of asking, taken from below the kernel's range for
// outgoing connections, so that no connection takes it unasked while its server is down
// or not yet started. 0 (and a test failure) when none was found.
int freePort();

}  // namespace testsupport
