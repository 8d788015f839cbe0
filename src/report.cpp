#include "report.h"

#include "progress.h"

#include <cstdarg>
#include <cstdio>

void report(const char *what, const char *why_format, ...)
{
    va_list args;
    va_start(args, why_format);
    progress_end_line();
    fprintf(stderr, "trawler: %s: ", what);
    vfprintf(stderr, why_format, args);
    fputc('\n', stderr);
    va_end(args);
}

void report_note(const char *note_format, ...)
{
    va_list args;
    va_start(args, note_format);
    progress_end_line();
    fputs("trawler: ", stderr);
    vfprintf(stderr, note_format, args);
    fputc('\n', stderr);
    va_end(args);
}
