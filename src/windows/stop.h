// Ctrl+C, Ctrl+Break, a closed console window, logging off or shutting down:
// how the Windows side answers a request to stop. The console's handler runs
// on a thread of its own and only records the request; the main thread
// answers it at its next wait, and only if it does not within STOP_ANSWER_MS
// does the handler end the process itself.
#pragma once

#include <windows.h>

// How long the handler waits for the main thread's answer. Windows ends a
// process 5 s after its console window was closed.
enum { STOP_ANSWER_MS = 3000 };

// The console control handler, as registered by plat_init; reachable for
// tests, which call it as the console would.
BOOL WINAPI stop_console_event(DWORD type);
// Waits ms milliseconds (INFINITE: without limit) or until a stop is
// requested; whether a stop was requested.
bool stop_wait_ms(DWORD ms);
// The main thread's answer: cuts an unacknowledged payload back, puts the
// adapter back and closes it, and ends the process with
// STATUS_CONTROL_C_EXIT. Called outside any held step.
[[noreturn]] void stop_answer(void);
// Records a stop request that came another way (Ctrl+C read as key 3) and
// answers it at once.
[[noreturn]] void stop_now(int signal_number);
