/*
 * Maps a DAT check result to a verdict, and a verdict to the process's exit status.
 */
#include "exit_status.h"

#include "dat_verdict.h"

Verdict verdict_of_dat(int dat_result)
{
    return dat_result == DAT_VERIFIED ? VERDICT_GOOD : VERDICT_NOT_GOOD;
}

int exit_status(Verdict verdict)
{
    switch (verdict) {
    case VERDICT_GOOD: return EXIT_DONE;
    case VERDICT_NOT_GOOD: return EXIT_FAILED;
    case VERDICT_UNREADABLE: return EXIT_USAGE;
    }
    // Reached only for a value outside the three enumerators, which counts as failure.
    return EXIT_FAILED;
}
