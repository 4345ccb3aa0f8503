// SPDX-License-Identifier: GPL-3.0-or-later
// The wire protocol shared by the game and the highscore service.
#include "protocol/protocol.h"
#include "protocol/text.h"

#include <gtest/gtest.h>

#include <string>

using namespace highscore;

namespace {

// The score key for the raised values 97, 5, 17 and 999 with the name "Player1".
constexpr const char* workedExampleKey = "85936a407c80b092cc9ab2d8c89702e41474a0e1";

TEST(Protocol, DigestsAreLowerCaseHexOfExactBytes)
{
    EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // every byte counts: an inner zero and bytes above 0x7F
    EXPECT_EQ(md5Hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
    // The length is given because a view made from the bare literal would end at the zero byte. A
    // string and a view of the same three bytes must give the same digest.
    EXPECT_EQ(md5Hex(std::string_view("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
    EXPECT_EQ(sha1Hex(std::string_view("a\0b", 3)), "4a3dec2d1f8245280855c42db0ee4239f917fdb8");
    EXPECT_EQ(md5Hex("\xE9"), "3406877694691ddd1dfb0aca54681407");
    EXPECT_EQ(md5Hex("Player117"), "b1acb1a4c18f7c8195545d02710113c1");
}

// FIPS 180-4's examples, the padding's edges (55, 56 and 64 bytes: one or two closing
// blocks) and a policy hash from the CSP documentation, base64 (RFC 4648, section 10).
TEST(Protocol, Sha256AndBase64MatchThePublishedVectors)
{
    const struct {
        std::string bytes;
        const char* hex;
    } sha256Cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : sha256Cases) {
        const digest::Sha256 d = digest::sha256(c.bytes);
        EXPECT_EQ(digest::lowerHex(d.data(), d.size()), c.hex) << c.bytes.size() << " bytes";
    }
    const struct {
        const char* bytes;
        const char* base64;
    } base64Cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                       {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : base64Cases) {
        const std::string_view b = c.bytes;
        EXPECT_EQ(digest::base64(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()), c.base64) << b;
    }
    const digest::Sha256 script = digest::sha256("alert('Hello, world.');");
    EXPECT_EQ(digest::base64(script.data(), script.size()), "qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng=");
    // every byte value of the alphabet's range
    const std::uint8_t high[] = {0xFB, 0xFF, 0xBF};
    EXPECT_EQ(digest::base64(high, sizeof high), "+/+/");
}

// raise adds one to each count, and the key is built from the raised values. The first text is
// right followed by points, "5" and "97"; the second is the name followed by wrong, "Player1" and
// "17".
TEST(Protocol, WorkedExampleQueryInOrder)
{
    const RaisedValues v = raise(96, 4, 16, 998);
    EXPECT_EQ(v.points, 97);
    EXPECT_EQ(v.right, 5);
    EXPECT_EQ(v.wrong, 17);
    EXPECT_EQ(v.time, 999);
    EXPECT_EQ(scoreKey(v, "Player1"), workedExampleKey);
    // sha1(md5("597") "999" md5("Player117")), 67 characters hashed
    const std::string third = md5Hex("597") + "999" + md5Hex("Player117");
    // 32 hex digits, the 3 digits of the time and another 32 hex digits.
    EXPECT_EQ(third.size(), 67u);
    EXPECT_EQ(sha1Hex(third), workedExampleKey);
    EXPECT_EQ(uploadQuery(v, "Player1", 5),
              std::string("/highmath.php?points=97&name=Player1&right=5&wrong=17&time=999&key=")
                  + workedExampleKey + "&mode=5");
}

TEST(Protocol, EmptyRoundRaisesToOneAndFirstKeyTextIs11)
{
    const RaisedValues v = raise(0, 0, 0, 0);
    // rfind with position 0 can match only at the start, so this tests the query's prefix and
    // leaves the key out.
    EXPECT_EQ(uploadQuery(v, "Ann", 1).rfind("/highmath.php?points=1&name=Ann&right=1&wrong=1&time=1&key=", 0), 0u);
    EXPECT_EQ(scoreKey(v, "Ann"), sha1Hex(md5Hex("11") + "1" + md5Hex("Ann1")));
}

TEST(Protocol, EmptyNameSendsEmptyValueAndSecondKeyTextIsW)
{
    const RaisedValues v = raise(96, 4, 16, 998);
    const std::string q = uploadQuery(v, "", 9);
    EXPECT_NE(q.find("&name=&right=5&"), std::string::npos);
    // Without a name the second text is the wrong count alone, "17".
    EXPECT_EQ(scoreKey(v, ""), sha1Hex(md5Hex("597") + "999" + md5Hex("17")));
}

TEST(Protocol, RaisingTheLargestCountsDoesNotWrap)
{
    // The sum has to be made in 64 bits: 2147483647 + 1 does not fit in 32.
    const RaisedValues v = raise(INT32_MAX, INT32_MAX, 0, INT32_MAX);
    EXPECT_EQ(v.points, 2147483648LL);
    EXPECT_EQ(v.time, 2147483648LL);
}

TEST(Protocol, PercentEncodingOfQueryValues)
{
    struct Case {
        std::string plain;
        std::string encoded;
    };
    // Letters, digits and - . _ ~ stay as they are; other bytes become % and two capital hex
    // digits. A space is written %20, never +, so a real plus sign has to be escaped as %2B.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" &=#%", "%20%26%3D%23%25"},
        {"Ren\xE9", "Ren%E9"},
        {"+/?|", "%2B%2F%3F%7C"},
        {std::string("\x00\x7F\x80\xFF", 4), "%00%7F%80%FF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(percentEncode(c.plain), c.encoded) << c.encoded;
        EXPECT_EQ(percentDecode(c.encoded), c.plain) << c.encoded;
    }
    // lower-case escapes, every hex letter
    const Case lowerCase[] = {{"\xE9", "%e9"}, {"\xFC", "%fc"}, {"\xAB\xCD\xEF", "%ab%cd%ef"}, {"\xFC\xFC", "%Fc%fC"}};
    for (const Case& c : lowerCase)
        EXPECT_EQ(percentDecode(c.encoded), c.plain) << c.encoded;
    // One malformed escape refuses the whole text; the good "a" in front of "%0" is not returned.
    for (const char* bad : {"%", "%4", "%G0", "a%0"})
        EXPECT_FALSE(percentDecode(bad).has_value()) << bad;
}

TEST(Protocol, EscapesCutAtTheVeryEndAreRefusedWithoutReadingPastIt)
{
    // Each text is a view of the front of a longer buffer whose next bytes would complete
    // the escape: a decoder that reads past the view's end decodes them instead of refusing.
    const struct {
        std::string_view buffer;
        std::size_t viewed;
    } cases[] = {
        {"%41", 1}, {"%41", 2}, {"a%41", 3}, {"name=%4F&x", 7}, {"Ren%E9", 5}, {"%20%4", 5}, {"%2%41", 2},
    };
    for (const auto& c : cases) {
        // substr on a view copies nothing, so the rest of the buffer really does follow the cut.
        // From "%41" with 2 viewed the decoder gets "%4", and the "1" lies just past its end.
        const std::string_view cut = c.buffer.substr(0, c.viewed);
        EXPECT_FALSE(percentDecode(cut).has_value()) << cut;
    }
    // a complete escape at the very end still decodes
    EXPECT_EQ(percentDecode(std::string_view("a%41b").substr(0, 4)), "aA");
}

// Refused are "name" as the whole text and anything that starts with "top", both in any mix of
// ASCII case. The top list is requested as name=TOP|20, so such a player name would collide with
// it. "T0P" has a zero, and an accented A does not count as A.
TEST(Protocol, NameTestTable)
{
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {"Name", false}, {"name", false}, {"nAmE", false}, {"NAME", false},
        {"Top", false},  {"TOP", false},  {"tOpper", false}, {"top10", false}, {"TOP|20", false},
        {"Names", true}, {"Nam", true},   {" Name", true},  {"To", true},      {"T0P", true},
        {"Stop", true},  {"", true},      {"N\xC1ME", true}, {"n\xE1me", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nameAccepted(c.name), c.accepted) << '"' << c.name << '"';
}

TEST(Protocol, CapitalsOfWindows1252)
{
    EXPECT_EQ(toUpperCp1252("az\xE0\xE9\xFE"), "AZ\xC0\xC9\xDE");
    // Capitals of 0xE0 to 0xFE lie 0x20 lower, but that step would turn the division sign 0xF7
    // into the multiplication sign 0xD7, so it has to be left out.
    EXPECT_EQ(toUpperCp1252("\xF7\xDF\xB5"), "\xF7\xDF\xB5");  // division sign, sharp s, micro unchanged
    // These do not follow the step of 0x20: the first three move down by 0x10, and 0xFF goes to
    // 0x9F.
    EXPECT_EQ(toUpperCp1252("\x9A\x9C\x9E\xFF"), "\x8A\x8C\x8E\x9F");
    EXPECT_EQ(toUpperCp1252("AZ09 |"), "AZ09 |");
}

// The operator's command names stored names in UTF-8: every byte comes back from the text
// cp1252ToUtf8 shows for it, the five undefined ones from their C1 controls too; elsewhere
// (the site's search) those controls match no name and are refused.
TEST(Protocol, Windows1252FromUtf8TakesBackWhatItsShowingGives)
{
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        const bool undefined = b >= 0x80 && b < 0xA0 && cp1252High[b - 0x80] == 0;
        SCOPED_TRACE(b);
        std::string back;
        EXPECT_TRUE(utf8ToCp1252(cp1252ToUtf8(byte), back, UndefinedBytes::fromC1Controls));
        EXPECT_EQ(back, byte);
        EXPECT_EQ(utf8ToCp1252(cp1252ToUtf8(byte), back), !undefined);
    }
    struct Case {
        const char* utf8;
        bool accepted;  // either way
    };
    const Case cases[] = {
        {"\xC2\x80", false},          // U+0080: 0x80 is the euro sign
        {"\xC2\x9F", false},          // U+009F: 0x9F is Y with diaeresis
        {"\xF0\x9F\x98\x80", false},  // beyond the code page
        {"\xC3", false},              // cut short
        {"\xC0\xA0", false},          // overlong
        {"\xE2\x82\xAC", true},       // the euro sign itself
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(utf8ToCp1252(c.utf8, out, UndefinedBytes::fromC1Controls), c.accepted) << c.utf8;
        EXPECT_EQ(utf8ToCp1252(c.utf8, out), c.accepted) << c.utf8;
    }
}

// The bar is sent as it is, although percentEncode would turn it into %7C.
TEST(Protocol, TopListQuery)
{
    EXPECT_EQ(topListQuery(20, 5), "/highmath.php?name=TOP|20&mode=5");
    EXPECT_EQ(topListQuery(10, 1), "/highmath.php?name=TOP|10&mode=1");
    EXPECT_EQ(topListQuery(30, 13), "/highmath.php?name=TOP|30&mode=13");
}

}  // namespace
