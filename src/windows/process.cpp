// Process-level pieces of the platform on Windows: sleeping, the clock,
// ending, and Ctrl+C or a closed console window.
#include "cleanup.h"
#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

void plat_sleep_ms(unsigned ms)
{
    Sleep(ms);
}

uint64_t plat_now_ms(void)
{
    return GetTickCount64();
}

void plat_exit(int code)
{
    exit(code);
}

// Runs on a thread of its own: puts the port back, then lets the default
// handler end the process.
static BOOL WINAPI on_console_event(DWORD)
{
    cleanup_run();
    return FALSE;
}

void plat_init(void)
{
    // The C runtime has no line buffering (it buffers fully instead), so
    // standard output is unbuffered: each message goes out as it is printed.
    setvbuf(stdout, nullptr, _IONBF, 0);
    atexit(cleanup_run);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    // No message boxes for a missing drive or library: errors are reported.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}
