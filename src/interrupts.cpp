#include "interrupts.h"

#include "cleanup.h"

#include <csignal>
#include <cstdlib>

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

void interrupts_end_by(int sig, int code)
{
    deferring = 0;
    cleanup_run();
    signal(sig, SIG_DFL);
    raise(sig);
    _Exit(code);
}
