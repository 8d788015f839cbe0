/*
 * Flags that platform signal handlers set and the dump loop reads; volatile sig_atomic_t makes
 * each write from a handler visible.
 */
#include "interrupts.h"

#include <csignal>

static volatile sig_atomic_t deferring;
static volatile sig_atomic_t resumes;

void interrupts_defer_stop(bool defer)
{
    deferring = defer;
}

bool interrupts_stop_deferred(void)
{
    return deferring != 0;
}

void interrupts_note_resume(void)
{
    resumes = resumes + 1;
}

unsigned interrupts_resumes(void)
{
    return (unsigned)resumes;
}
