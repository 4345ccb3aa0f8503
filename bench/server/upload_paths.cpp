// SPDX-License-Identifier: GPL-3.0-or-later
// Prints N distinct valid upload targets, one a line, for the upload benchmark.
#include "protocol/protocol.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    static constexpr int modes[] = {1, 5, 9, 13};
    for (long i = 0; i < count; ++i) {
        const highscore::RaisedValues v{1 + (i * 7919) % 19011, 21, 1, 20000 + i};
        const std::string name = "b" + std::to_string(i);
        std::printf("%s\n", highscore::uploadQuery(v, name, modes[i % 4]).c_str());
    }
    return 0;
}
