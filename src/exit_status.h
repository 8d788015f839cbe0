// The process's exit status, and the one place it is chosen from the
// verdict on the image the user keeps: a status 0 speaks of that file.
#pragma once

// Exit statuses of the program.
enum {
    EXIT_DONE = 0,   // ended by Esc with the adapter open; the last dump, if any, complete
    EXIT_FAILED = 1, // adapter not opened or set up, closed by a failed transfer, or the
                     // last dump ended without its end frame
    EXIT_USAGE = 2,  // no file argument, or an unknown option
};

// What became of the image the user keeps, dumped or checked on disk; the
// larger, the worse.
enum Verdict {
    VERDICT_GOOD = 0,       // a DAT entry verifies it; a whole dump where no DAT is loaded
    VERDICT_NOT_GOOD = 1,   // not verified, or not checked (no DAT); a dump without its end
                            // frame, or into a file that held bytes before it; an adapter
                            // closed by a failed transfer
    VERDICT_UNREADABLE = 2, // an image on disk that cannot be read (said on standard error)
};

// The verdict on an image judged against the loaded DATs, from dat_check()'s
// DAT_ result: good only where it is verified.
Verdict verdict_of_dat(int dat_result);

// The exit status for a verdict: EXIT_DONE for a good image, EXIT_FAILED for
// one that is not, EXIT_USAGE for one that cannot be read.
int exit_status(Verdict verdict);
