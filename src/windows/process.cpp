// Process-level pieces of the platform on Windows: sleeping, the clock,
// ending, and Ctrl+C or a closed console window.
#include "cleanup.h"
#include "platform.h"

#include <windows.h>
#include <io.h>

#include <cerrno>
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

int plat_sync_file(FILE *f)
{
    if (fflush(f) != 0)
        return errno ? errno : EIO;
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(f));
    if (h == INVALID_HANDLE_VALUE)
        return EBADF;
    if (!FlushFileBuffers(h))
        return GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    return 0;
}

void plat_exit(int code)
{
    exit(code);
}

// Held by a step that Ctrl+C must not cut in two, and by the console control
// handler while it puts things back.
static SRWLOCK held = SRWLOCK_INIT;

void plat_hold_signals(int hold)
{
    if (hold)
        AcquireSRWLockExclusive(&held);
    else
        ReleaseSRWLockExclusive(&held);
}

// Runs on a thread of its own, once a held step is over: puts the port back,
// then lets the default handler end the process. The lock stays taken, so the
// main thread starts no further held step meanwhile.
static BOOL WINAPI on_console_event(DWORD)
{
    AcquireSRWLockExclusive(&held);
    cleanup_run();
    return FALSE;
}

// The stop request; set by no handler yet.
static volatile LONG stop_event;

int plat_stop_requested(void)
{
    return (int)stop_event;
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
