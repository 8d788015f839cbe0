/*
 * Brings a DAT's bytes to UTF-8 before any parser sees them. For XML, honour_bom first drops a
 * UTF-8 mark or converts UTF-16 through utf16_to_utf8. find_declared_encoding then finds the
 * declared value, which either sends the text through cp1252_to_utf8 or refuses it, and the value
 * is then overwritten with "UTF-8" so no parser decodes the text again. For plain text a mark is
 * honoured the same way, and a text that fails encoding_valid_utf8 is read as Windows-1252. The
 * conversions build a new string and swap it into the caller's.
 */
#include "encoding.h"

#include <cstdint>
#include <cstring>

namespace {

// Windows-1252's letters at 0x80 to 0x9F; the five it leaves undefined keep
// their C1 code points, as browsers decode them.
const uint16_t CP1252_HIGH[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Appends cp as one to four UTF-8 bytes, e.g. 0xE9 gives 0xC3 0xA9. Callers here pass code points
// up to 0x10FFFF and no lone surrogate.
void put_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | cp >> 6);
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | cp >> 12);
        out += (char)(0x80 | (cp >> 6 & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | cp >> 18);
        out += (char)(0x80 | (cp >> 12 & 0x3F));
        out += (char)(0x80 | (cp >> 6 & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

void cp1252_to_utf8(std::string &text)
{
    size_t i = 0;
    // Skips the ASCII prefix so that an all-ASCII text is never copied; the prefix is then
    // appended whole.
    while (i < text.size() && (unsigned char)text[i] < 0x80)
        i++;
    if (i == text.size())
        return; // plain ASCII reads the same either way
    std::string out;
    // Leaves room to grow, since each byte from 0x80 up becomes two or three UTF-8 bytes.
    out.reserve(text.size() + text.size() / 8);
    out.append(text, 0, i);
    for (; i < text.size(); i++) {
        unsigned char c = (unsigned char)text[i];
        // Bytes from 0xA0 up are the same code point in Windows-1252; only 0x80 to 0x9F go through
        // the table.
        if (c < 0x80)
            out += (char)c;
        else
            put_utf8(out, c < 0xA0 ? CP1252_HIGH[c - 0x80] : c);
    }
    text.swap(out);
}

// From UTF-16 after its byte-order mark; a lone surrogate becomes U+FFFD.
void utf16_to_utf8(std::string &text, bool big_endian)
{
    std::string out;
    out.reserve(text.size());
    // honour_bom calls this only with at least the two mark bytes, so the subtraction cannot wrap.
    size_t n = (text.size() - 2) / 2;
    const unsigned char *p = (const unsigned char *)text.data() + 2;
    auto unit = [&](size_t i) -> uint32_t {
        return big_endian ? (uint32_t)p[2 * i] << 8 | p[2 * i + 1]
                          : (uint32_t)p[2 * i + 1] << 8 | p[2 * i];
    };
    for (size_t i = 0; i < n; i++) {
        uint32_t u = unit(i);
        // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 &&
            unit(i + 1) < 0xE000) {
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            i++;
        } else if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;
        }
        put_utf8(out, u);
    }
    text.swap(out);
}

// Drops or decodes a byte-order mark; whether there was one.
bool honour_bom(std::string &text)
{
    const unsigned char *p = (const unsigned char *)text.data();
    if (text.size() >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        text.erase(0, 3);
        return true;
    }
    if (text.size() >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        // p[0] is read before the call replaces the text, so the byte order comes from the
        // original mark.
        utf16_to_utf8(text, p[0] == 0xFE);
        return true;
    }
    return false;
}

bool same_name(const std::string &a, const char *b)
{
    return ascii_same_nocase(a.data(), a.size(), b);
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the declaration's encoding value is: its first character and its
// length; false when the document has no declaration or it names none.
bool find_declared_encoding(const std::string &text, size_t *at, size_t *len)
{
    // A declaration counts only at the very first byte with whitespace after "<?xml", and
    // "encoding" is looked for only before the first "?>".
    if (text.compare(0, 5, "<?xml") != 0 || text.size() < 6 || !is_space(text[5]))
        return false;
    size_t end = text.find("?>");
    if (end == std::string::npos)
        return false;
    size_t key = text.find("encoding", 5);
    if (key == std::string::npos || key > end)
        return false;
    size_t i = key + 8;
    while (i < end && is_space(text[i]))
        i++;
    if (i >= end || text[i] != '=')
        return false;
    i++;
    while (i < end && is_space(text[i]))
        i++;
    if (i >= end || (text[i] != '"' && text[i] != '\''))
        return false;
    // The value ends at the next quote of the same kind, which must also lie before "?>".
    size_t close = text.find(text[i], i + 1);
    if (close == std::string::npos || close > end)
        return false;
    *at = i + 1;
    *len = close - i - 1;
    return true;
}

} // namespace

bool encoding_valid_utf8(const char *s, size_t len)
{
    const unsigned char *p = (const unsigned char *)s;
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        if (c < 0x80) {
            i++;
            continue;
        }
        size_t n;
        uint32_t cp, min;
        // Lead bytes C0, C1 and F5 to FF, and a stray continuation byte, are rejected at once.
        if (c >= 0xC2 && c <= 0xDF)
            n = 1, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            n = 2, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            n = 3, cp = c & 0x07, min = 0x10000;
        else
            return false;
        // The lead byte needs n continuation bytes after it, so len - i must be at least n + 1.
        if (len - i <= n)
            return false;
        for (size_t k = 1; k <= n; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // E2 82 AC builds 2, then 0x82, then 0x20AC, which passes; E0 80 80 builds 0, below min,
        // so overlong forms fail, as do surrogates and values past 0x10FFFF.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
            return false;
        i += n + 1;
    }
    return true;
}

bool encoding_xml_to_utf8(std::string &text, ReadError *err)
{
    bool had_bom = honour_bom(text);
    size_t at, len;
    if (!find_declared_encoding(text, &at, &len))
        return true; // without a declaration XML is UTF-8
    std::string declared = text.substr(at, len);
    // After a byte-order mark the text is already UTF-8, so the declared name is ignored and only
    // rewritten.
    if (!had_bom) {
        if (same_name(declared, "windows-1252") || same_name(declared, "cp1252") ||
            same_name(declared, "iso-8859-1") || same_name(declared, "iso8859-1") ||
            same_name(declared, "latin1") || same_name(declared, "l1")) {
            cp1252_to_utf8(text);
        } else if (!same_name(declared, "utf-8") && !same_name(declared, "utf8") &&
                   !same_name(declared, "us-ascii") && !same_name(declared, "ascii")) {
            *err = ReadError{"an encoding that is not read here (UTF-8, UTF-16, Windows-1252 and "
                             "ISO-8859-1 are)",
                             0};
            return false;
        }
    }
    // The text is UTF-8 now, whatever the document said.
    text.replace(at, len, "UTF-8");
    return true;
}

void encoding_text_to_utf8(std::string &text)
{
    const unsigned char *p = (const unsigned char *)text.data();
    // Checked before honour_bom, which turns UTF-16 into UTF-8; that result is not validated
    // again.
    bool utf16 =
        text.size() >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF));
    honour_bom(text);
    if (!utf16 && !encoding_valid_utf8(text.data(), text.size()))
        cp1252_to_utf8(text);
}

bool ascii_same_nocase(const char *s, size_t len, const char *lower)
{
    // lower must already be lower case, and the names match only when lower ends exactly where s
    // does: "utf-8" does not match "utf-8x".
    for (size_t i = 0; i < len; i++, lower++) {
        char c = s[i] >= 'A' && s[i] <= 'Z' ? (char)(s[i] - 'A' + 'a') : s[i];
        if (!*lower || c != *lower)
            return false;
    }
    return !*lower;
}
