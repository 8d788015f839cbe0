// The entry point and the single-key menu.
#pragma once

#include "exit_status.h"

// The whole program: options and file argument, adapter, menu until Esc,
// pause. Returns the exit status.
int trawler_main(int argc, char **argv);
