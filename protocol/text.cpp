// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/text.h"

#include <algorithm>
#include <iterator>

namespace highscore {
namespace {

// The character reference that stands for one of & < > " ', else null.
const char* referenceOf(char32_t cp)
{
    switch (cp) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
    }
}

}  // namespace

// Works byte by byte in Windows-1252 and UTF-8 alike, because the escaped characters are ASCII and
// no byte of a longer UTF-8 sequence is below 0x80.
std::string htmlEscape(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + 16);
    for (char c : bytes) {
        // The cast keeps bytes from 0x80 on positive where char is signed.
        if (const char* reference = referenceOf(static_cast<unsigned char>(c)))
            out += reference;
        else
            out += c;
    }
    return out;
}

std::string cp1252ToUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // the bytes Windows-1252 leaves undefined stay C1 controls
        const char32_t high = c >= 0x80 && c < 0xA0 ? cp1252High[c - 0x80] : char16_t{0};
        // Byte 0x80 maps to U+20AC and becomes three UTF-8 bytes; 0x81 has a 0 in the table and
        // falls back to U+0081.
        const char32_t cp = high ? high : char32_t{c};
        appendUtf8(out, cp);
    }
    return out;
}

std::string htmlText(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        char32_t cp = c >= 0x80 && c < 0xA0 ? cp1252High[c - 0x80] : char32_t{c};  // undefined: 0, shown as U+FFFD
        // Tabs and line breaks are below 0x20 too, so they are replaced like other control
        // characters.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0))
            cp = 0xFFFD;
        if (const char* reference = referenceOf(cp))
            out += reference;
        else
            appendUtf8(out, cp);
    }
    return out;
}

bool utf8ToCp1252(std::string_view text, std::string& out, UndefinedBytes undefined)
{
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        std::size_t length = 0;
        if (c < 0x80) {
            cp = c;
            length = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1Fu;
            length = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0Fu;
            length = 3;
        } else {
            return false;  // four-byte characters are all outside Windows-1252
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if ((length == 2 && cp < 0x80) || (length == 3 && cp < 0x800))
            return false;  // overlong
        i += length;
        if (cp < 0x80 || (cp >= 0xA0 && cp < 0x100)) {
            out += static_cast<char>(cp);
            continue;
        }
        if (cp >= 0x80 && cp < 0xA0 && undefined == UndefinedBytes::fromC1Controls && cp1252High[cp - 0x80] == 0) {
            out += static_cast<char>(cp);
            continue;
        }
        const auto at = std::find(std::begin(cp1252High), std::end(cp1252High), cp);
        if (at == std::end(cp1252High) || (cp >= 0x80 && cp < 0xA0))
            return false;
        out += static_cast<char>(0x80 + (at - std::begin(cp1252High)));
    }
    return true;
}

}  // namespace highscore
