// Process-level pieces of the platform on Windows: sleeping, the clock,
// ending, and Ctrl+C, Ctrl+Break or a closed console window.
#include "cleanup.h"
#include "platform.h"
#include "stop.h"
#include "text.h"

#include <windows.h>
#include <io.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// The stop request: the signal number that stands for the console event
// (SIGINT, SIGBREAK, SIGTERM), 0 while none came.
static volatile LONG stop_signal;
static HANDLE stop_set;    // manual reset: set with stop_signal
static HANDLE main_thread; // a real handle, for stopping it in the last resort
// 1 once a thread has taken the end of the process on itself: the main
// thread answering, or the handler after the main thread did not.
static volatile LONG ending;

void plat_sleep_ms(unsigned ms)
{
    // A stop request cuts the wait short: whoever sleeps looks at it next.
    stop_wait_ms(ms);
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

// Held by a step that a stop must not cut in two (a payload's 0xF0 and what
// follows from it). The handler never holds it while it waits for the main
// thread, which could then never finish that step.
static SRWLOCK held = SRWLOCK_INIT;

void plat_hold_signals(int hold)
{
    if (hold)
        AcquireSRWLockExclusive(&held);
    else
        ReleaseSRWLockExclusive(&held);
}

int plat_stop_requested(void)
{
    return (int)stop_signal;
}

bool stop_wait_ms(DWORD ms)
{
    if (!stop_set) {
        Sleep(ms);
        return false;
    }
    return WaitForSingleObject(stop_set, ms) == WAIT_OBJECT_0;
}

void stop_answer(void)
{
    if (InterlockedExchange(&ending, 1) != 0)
        Sleep(INFINITE); // the handler is ending the process
    cleanup_run();
    fflush(stdout);
    fflush(stderr);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

void plat_end_by_stop(int)
{
    stop_answer();
}

static void record_stop(int signal_number)
{
    InterlockedCompareExchange(&stop_signal, signal_number, 0);
    if (stop_set)
        SetEvent(stop_set);
}

void stop_now(int signal_number)
{
    record_stop(signal_number);
    stop_answer();
}

// Straight to the console's handle: the C runtime's stream may be locked by
// the main thread, stopped in the middle of a message.
static void say_on_stderr(const char *text)
{
    DWORD n;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, (DWORD)strlen(text), &n, nullptr);
}

static DWORD WINAPI run_cleanup(LPVOID)
{
    cleanup_run();
    return 0;
}

// The last resort, when the main thread has not answered: it is stuck in a
// call that cannot be cut into slices. A held step still running is given a
// moment to end; then the main thread is stopped where it is, and the clean-up
// runs on a thread of its own, so that a lock the main thread holds (in the
// adapter's library, say) cannot keep the process from ending.
[[noreturn]] static void end_from_handler(void)
{
    if (InterlockedExchange(&ending, 1) != 0) {
        // The main thread is answering; it gets as long again, no more.
        Sleep(STOP_ANSWER_MS);
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    say_on_stderr("trawler: stop: the program did not answer in time; ending it from the "
                  "console handler\r\n");
    for (int i = 0; i < 10 && !TryAcquireSRWLockExclusive(&held); i++)
        Sleep(50);
    if (main_thread)
        SuspendThread(main_thread);
    HANDLE t = CreateThread(nullptr, 0, run_cleanup, nullptr, 0, nullptr);
    if (t)
        WaitForSingleObject(t, 1000);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI stop_console_event(DWORD type)
{
    int sig = type == CTRL_C_EVENT ? SIGINT : type == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
    if (InterlockedCompareExchange(&stop_signal, sig, 0) != 0) {
        // A second request: the first one's answer is not waited for.
        end_from_handler();
    }
    SetEvent(stop_set);
    WaitForSingleObject(GetCurrentProcess(), STOP_ANSWER_MS); // ends only with the process
    end_from_handler();
}

// The tool's variables are few and read once or twice: each value is kept
// for the rest of the process.
const char *plat_getenv(const char *name)
{
    static std::map<std::string, std::string> kept;
    const wchar_t *value = _wgetenv(utf8_to_wide(name).c_str());
    if (!value)
        return nullptr;
    std::string &utf8 = kept[name];
    utf8 = wide_to_utf8(value);
    return utf8.c_str();
}

void plat_init(void)
{
    // The C runtime has no line buffering (it buffers fully instead), so
    // standard output is unbuffered: each message goes out as it is printed.
    // The tool's own text reaches a console through stream_write_text.
    setvbuf(stdout, nullptr, _IONBF, 0);
    // Wine's console on a terminal starts reading the terminal, and puts it
    // in raw mode, only once a program reads or peeks at its input: the
    // count of records that _kbhit asks for does not start it, and no key
    // would ever come. Peeked at now, before anything is printed, a key
    // typed as soon as the menu shows is not echoed by the terminal either.
    // Windows' own console is not changed by a peek.
    INPUT_RECORD record;
    DWORD records;
    PeekConsoleInputW(GetStdHandle(STD_INPUT_HANDLE), &record, 1, &records);
    atexit(cleanup_run);
    stop_set = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                    THREAD_SUSPEND_RESUME, FALSE, 0);
    SetConsoleCtrlHandler(stop_console_event, TRUE);
    // No message boxes for a missing drive or library: errors are reported.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}
