/*
 * Builds every message as one string, its arguments formatted by text_format, and writes it to
 * standard error in one call. All but report_in_place call progress_end_line first, and
 * report_line blanks control characters in the text it is given.
 */
#include "report.h"

#include "files.h"
#include "message.h"
#include "progress.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

// One line, written whole: whatever it quotes (a file's or a zip member's
// name, a parser's words) adds no line and sends the terminal nothing.
static void report_line(std::string line)
{
    text_blank_controls(line);
    line += '\n';
    progress_end_line();
    stream_write_text(stderr, line.data(), line.size());
}

void report(const char *what, const char *why_format, ...)
{
    va_list args;
    va_start(args, why_format);
    std::string line = std::string("trawler: ") + what + ": " + text_format(why_format, args);
    va_end(args);
    report_line(line);
}

void report_note(const char *note_format, ...)
{
    va_list args;
    va_start(args, note_format);
    std::string line = "trawler: " + text_format(note_format, args);
    va_end(args);
    report_line(line);
}

void report_usage(const char *usage)
{
    progress_end_line();
    stream_write_text(stderr, usage, strlen(usage));
}

void report_list_line(const char *line)
{
    report_line(std::string("  ") + line);
}

void report_in_place(bool last, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The leading carriage return lets the next call overwrite this line; only the last call ends
    // it. This text gets neither control blanking nor progress_end_line.
    std::string text = "\rtrawler: " + text_format(format, args);
    va_end(args);
    if (last)
        text += '\n';
    stream_write_text(stderr, text.data(), text.size());
}
