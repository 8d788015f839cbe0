// Messages on standard error, for the user and for whoever reads a log: the
// tool's own messages go to standard output, everything else comes here, and
// only here. Nearly all in one form, "trawler: WHAT: WHY"; the few other shapes
// the tool needs (the usage text, an indented list, a line rewritten in place)
// have a function each.
#pragma once

#include <cstdio>

// MinGW-w64 names the printf its stdio header chose (its own, which knows
// %zu, or the system's), so that the checks match what runs.
#if defined(__MINGW_PRINTF_FORMAT)
#define REPORT_PRINTF(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define REPORT_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define REPORT_PRINTF(fmt, args)
#endif

// "trawler: WHAT: WHY\n" on standard error, WHY formatted as printf does. what
// names the thing concerned (a file, a port, an option); why says what is
// wrong with it.
void report(const char *what, const char *why_format, ...) REPORT_PRINTF(2, 3);
// "trawler: NOTE\n" on standard error, for a message about no one thing.
void report_note(const char *note_format, ...) REPORT_PRINTF(1, 2);
// The usage text, as it is, after a mistake on the command line.
void report_usage(const char *usage);
// "  LINE\n": one line of a list that the message before it introduced.
void report_list_line(const char *line);
// "\rtrawler: TEXT" on a terminal, rewritten in place by the next one; last
// ends the line.
void report_in_place(bool last, const char *text_format, ...) REPORT_PRINTF(2, 3);
