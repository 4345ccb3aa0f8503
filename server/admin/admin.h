// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Moderation on the service's database, beside running services: list, remove and block
// entries, export every row, back up. Every action is written to the audit table, which
// running services watch to apply removals and blocks without a restart.
namespace server {

inline constexpr int defaultListLimit = 50;  // entries shown by list without --limit

// `sumsprint-highscore admin --db LOCATION COMMAND …`, argv[0] being "admin". Exit codes:
// 0 done, 1 failed (or partly: an id not found), 2 a bad command line.
int runAdmin(int argc, char** argv);

}  // namespace server
