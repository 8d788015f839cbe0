// Things to put back however the process ends: the terminal's and the port's
// settings. The functions must be safe to call from a signal handler and more
// than once.
#pragma once

// Adds fn to what cleanup_run calls, once however often it is added; at most
// 8 functions are kept, more are ignored.
void cleanup_register(void (*fn)(void));
// Calls every added function, the last added first.
void cleanup_run(void);
