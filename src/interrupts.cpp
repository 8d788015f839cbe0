#include "interrupts.h"

#include <csignal>

static volatile sig_atomic_t deferring;
static volatile sig_atomic_t resumes;

void interrupts_defer_stop(int defer)
{
    deferring = defer != 0;
}

int interrupts_stop_deferred(void)
{
    return deferring;
}

void interrupts_note_resume(void)
{
    resumes = resumes + 1;
}

unsigned interrupts_resumes(void)
{
    return (unsigned)resumes;
}
