#include "progress.h"

#include "files.h"

#include <cstdio>
#include <string>

// Whether a progress line stands on the screen without its line break.
static bool line_open;

void progress_line(const char *text)
{
    // Asked once: standard output does not change while the process runs.
    static const bool screen = file_is_terminal(stdout);
    std::string line = std::string(text) + (screen ? '\r' : '\n');
    stream_write_text(stdout, line.data(), line.size());
    line_open = screen;
}

void progress_end_line(void)
{
    if (!line_open)
        return;
    line_open = false;
    stream_write_text(stdout, "\n", 1);
}
