// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// Failure messages name window states instead of printing their bytes.
#include <ostream>

#include "state/game_state.h"

namespace state {

// Found by argument-dependent lookup, so it lives beside the type.
inline void PrintTo(ScreenState s, std::ostream* os)
{
    // Each case returns, so only a value without a case reaches the numeric fallback: 99 cast to
    // the enum prints ScreenState(99).
    switch (s) {
    case ScreenState::play: *os << "play"; return;
    case ScreenState::scoreSent: *os << "scoreSent"; return;
    case ScreenState::widening: *os << "widening"; return;
    case ScreenState::wide: *os << "wide"; return;
    case ScreenState::retryFromNameRow: *os << "retryFromNameRow"; return;
    case ScreenState::retryFromWideView: *os << "retryFromWideView"; return;
    }
    *os << "ScreenState(" << static_cast<int>(s) << ")";
}

}  // namespace state
