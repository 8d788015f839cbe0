/*
 * Keeps up to eight distinct cleanup functions in a fixed array that cleanup_run calls newest
 * first, with nothing allocated.
 */
#include "cleanup.h"

#include <csignal>

enum { MAX_CLEANUPS = 8 };

static void (*volatile cleanups[MAX_CLEANUPS])(void);
static volatile sig_atomic_t ncleanups;

void cleanup_register(void (*fn)(void))
{
    for (int i = 0; i < ncleanups; i++)
        if (cleanups[i] == fn)
            return;
    if (ncleanups < MAX_CLEANUPS) {
        // The slot is filled before the count grows, so a signal arriving between the two steps
        // never calls an empty slot.
        cleanups[ncleanups] = fn;
        ncleanups = ncleanups + 1;
    }
}

void cleanup_run(void)
{
    for (int i = ncleanups - 1; i >= 0; i--)
        cleanups[i]();
}
