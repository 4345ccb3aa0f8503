// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/shell.h"

using app::startUp;

// Hands over to startUp, which never returns here.
int main(int argc, char** argv)
{
    startUp(argc, argv);
}
