// SPDX-License-Identifier: GPL-3.0-or-later
// Prints N distinct valid upload targets, one a line, for the upload benchmark: spread over
// the modes and points values, or with "one-bucket" all of one mode and one points value
// (every round a tie of the others: the count rows of one value and the ties' order).
#include "protocol/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    const bool oneBucket = argc > 2 && std::strcmp(argv[2], "one-bucket") == 0;
    static constexpr int modes[] = {1, 5, 9, 13};
    constexpr long onePoints = 5001;  // within the points rule for every time below
    for (long i = 0; i < count; ++i) {
        const highscore::RaisedValues v{oneBucket ? onePoints : 1 + (i * 7919) % 19011, 21, 1, 20000 + i};
        const std::string name = (oneBucket ? "o" : "b") + std::to_string(i);
        std::printf("%s\n", highscore::uploadQuery(v, name, oneBucket ? modes[0] : modes[i % 4]).c_str());
    }
    return 0;
}
