#include "report.h"

#include <cstdarg>
#include <cstdio>

void report(const char *what, const char *why_format, ...)
{
    va_list args;
    va_start(args, why_format);
    fprintf(stderr, "trawler: %s: ", what);
    vfprintf(stderr, why_format, args);
    fputc('\n', stderr);
    va_end(args);
}

void report_note(const char *note_format, ...)
{
    va_list args;
    va_start(args, note_format);
    fputs("trawler: ", stderr);
    vfprintf(stderr, note_format, args);
    fputc('\n', stderr);
    va_end(args);
}

void report_usage(const char *usage)
{
    fputs(usage, stderr);
}

void report_list_line(const char *line)
{
    fprintf(stderr, "  %s\n", line);
}

void report_in_place(bool last, const char *text_format, ...)
{
    va_list args;
    va_start(args, text_format);
    fputs("\rtrawler: ", stderr);
    vfprintf(stderr, text_format, args);
    if (last)
        fputc('\n', stderr);
    va_end(args);
}
