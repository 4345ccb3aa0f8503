// SPDX-License-Identifier: GPL-3.0-or-later
// A round claiming more points than its time allows, sent to the running service.
#include "tests/server/server_process.h"

using namespace servertest;

TEST_F(HighscoreService, PointsBeyondTheRoundsTimeAreRefusedWithTheReason)
{
    const Round slowPerfect{20001, 21, 1, 60001, "Cheat", 1};  // 20000 points in 60 s, no wrong answer
    const auto [status, page] = get(uploadTarget(slowPerfect));
    EXPECT_EQ(status, 400);
    EXPECT_NE(page.find("a round with no wrong answer and a total time of 60000 ms earns at most 19010 points"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Nothing was saved."), std::string::npos) << page;
    EXPECT_TRUE(storedRows(db).empty());

    upload({19011, 21, 1, 60001, "Fair", 1});  // the bound itself
    EXPECT_EQ(storedRows(db).size(), 1u);
}
