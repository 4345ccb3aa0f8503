// Board tests need a GUI application (offscreen) and the loaded fonts.
#include "platform/draw.h"

#include <QGuiApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    platform::loadFonts();
    return RUN_ALL_TESTS();
}
