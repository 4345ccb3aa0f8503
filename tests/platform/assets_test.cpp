// SPDX-License-Identifier: GPL-3.0-or-later
// The icons carried in the program: one 24-bit image each in the icon-file layout.
#include <QByteArray>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace {

QByteArray readResource(const char* name)
{
    QFile file(QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

int le16(const QByteArray& b, int at)
{
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
std::int64_t le32(const QByteArray& b, int at)
{
    return le16(b, at) | static_cast<std::int64_t>(le16(b, at + 2)) << 16;
}

struct IconCase {
    const char* resource;
    int size;  // px, square
};

// Keeps the test names that ctest lists the same from build to build.
[[maybe_unused]] void PrintTo(const IconCase& c, std::ostream* os)
{
    *os << c.resource;
}

class Icon : public testing::TestWithParam<IconCase> {};

TEST_P(Icon, IsOneImageOf24BitColourInIconLayout)
{
    const IconCase c = GetParam();
    const QByteArray b = readResource(c.resource);
    const int maskStride = (c.size + 31) / 32 * 4;
    const int imageBytes = 40 + c.size * c.size * 3 + maskStride * c.size;
    ASSERT_EQ(b.size(), 6 + 16 + imageBytes);
    EXPECT_EQ(le16(b, 0), 0);  // reserved
    EXPECT_EQ(le16(b, 2), 1);  // icon
    EXPECT_EQ(le16(b, 4), 1);  // one image
    EXPECT_EQ(static_cast<unsigned char>(b[6]), c.size);
    EXPECT_EQ(static_cast<unsigned char>(b[7]), c.size);
    EXPECT_EQ(le16(b, 6 + 6), 24);  // bits per pixel in the directory entry
    EXPECT_EQ(le32(b, 6 + 8), imageBytes);
    EXPECT_EQ(le32(b, 6 + 12), 22);
    // The bitmap header: width, doubled height (colour and mask), 24 bits, uncompressed.
    EXPECT_EQ(le32(b, 22), 40);
    EXPECT_EQ(le32(b, 22 + 4), c.size);
    EXPECT_EQ(le32(b, 22 + 8), 2 * c.size);
    EXPECT_EQ(le16(b, 22 + 14), 24);
    EXPECT_EQ(le32(b, 22 + 16), 0);
}

TEST_P(Icon, DecodesToItsSizeWithRedOnDark)
{
    const IconCase c = GetParam();
    const QImage image(QString::fromLatin1(c.resource));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), c.size);
    EXPECT_EQ(image.height(), c.size);
    const QRgb centre = image.pixel(c.size / 2, c.size / 2);
    const QRgb plus = image.pixel(c.size * 5 / 16, c.size * 5 / 16);
    EXPECT_LT(qRed(centre) + qGreen(centre) + qBlue(centre), 100);
    EXPECT_GT(qRed(plus), 200);
    EXPECT_LT(qGreen(plus), 80);
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(centre), 255);
}

INSTANTIATE_TEST_SUITE_P(Assets, Icon,
                         testing::Values(IconCase{":/icons/window-16.ico", 16},
                                         IconCase{":/icons/program-32.ico", 32}),
                         [](const testing::TestParamInfo<IconCase>& p) {
                             return "Size" + std::to_string(p.param.size);
                         });

}  // namespace
