#include "progress.h"

#include "files.h"

#include <cstdio>

// Whether a progress line stands on the screen without its line break.
static bool line_open;

void progress_line(const char *text)
{
    // Asked once: standard output does not change while the process runs.
    static const bool screen = file_is_terminal(stdout);
    fputs(text, stdout);
    fputc(screen ? '\r' : '\n', stdout);
    if (screen)
        fflush(stdout); // line-buffered output would hold a line without its break
    line_open = screen;
}

void progress_end_line(void)
{
    if (!line_open)
        return;
    line_open = false;
    fputc('\n', stdout);
    fflush(stdout);
}
