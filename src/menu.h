// The entry point and the single-key menu.
#pragma once

// Exit statuses of the program.
enum {
    EXIT_DONE = 0,   // ended by Esc with the adapter open; the last dump, if any, complete
    EXIT_FAILED = 1, // adapter not opened or set up, closed by a failed transfer, or the
                     // last dump ended without its end frame
    EXIT_USAGE = 2,  // no file argument, or an unknown option
};

// The whole program: options and file argument, adapter, menu until Esc,
// pause. Returns the exit status.
int trawler_main(int argc, char **argv);
