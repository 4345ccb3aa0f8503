// SPDX-License-Identifier: GPL-3.0-or-later
// The main of the tests that draw (the board's, the drawn passes): a GUI application
// (offscreen) and the loaded fonts.
#include "platform/draw.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Test discovery runs the binary without the ctest environment.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    platform::loadFonts();
    return RUN_ALL_TESTS();
}
