/*
 * Formats the tool's messages and writes them to standard output, ending any progress line first
 * so a message starts on a line of its own. text_format formats in two passes, and
 * text_blank_controls rewrites a string in place.
 */
#include "message.h"

#include "files.h"
#include "progress.h"

#include <cstdio>
#include <cstring>

void text_blank_controls(std::string &s, size_t from)
{
    size_t to = from;
    for (size_t i = from; i < s.size(); i++, to++) {
        unsigned char c = (unsigned char)s[i];
        // A C1 code is two bytes in UTF-8 and becomes one space, so the text shrinks:
        // "a\xC2\x85b", four bytes, becomes "a b", three.
        if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 &&
            (unsigned char)s[i + 1] <= 0x9F) {
            s[to] = ' ';
            i++;
        } else {
            s[to] = c < 0x20 || c == 0x7F ? ' ' : (char)c;
        }
    }
    s.resize(to);
}

std::string text_format(const char *format, va_list args)
{
    char small[512];
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs this copy.
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    std::string text;
    if (n < 0) {
        va_end(again);
        return text;
    }
    if ((size_t)n < sizeof small) {
        text.assign(small, (size_t)n);
    } else {
        // One more byte for the terminator vsnprintf writes, cut off again after.
        text.resize((size_t)n + 1);
        vsnprintf(text.data(), text.size(), format, again);
        text.resize((size_t)n);
    }
    va_end(again);
    return text;
}

void message(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = text_format(format, args);
    va_end(args);
    progress_end_line();
    stream_write_text(stdout, text.data(), text.size());
}

void message_text(const char *text)
{
    progress_end_line();
    stream_write_text(stdout, text, strlen(text));
}
