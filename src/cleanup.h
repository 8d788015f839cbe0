// Things to put back however the process ends: the terminal's and the port's
// settings. The functions must be safe to call from a signal handler and more
// than once.
#pragma once

void cleanup_register(void (*fn)(void));
void cleanup_run(void);
