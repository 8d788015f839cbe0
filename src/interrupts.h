// What comes from outside the process while a dump runs and is answered by
// the dump loop in its own time: a request to stop (a signal or console
// event, kept by the platform and read through plat_stop_requested()), and
// the process being continued after it was stopped. The platform's handlers
// report here; the dump loop reads, and answers a stop with
// plat_end_by_stop().
#pragma once

// While deferring, a request to stop is kept for the dump loop to
// answer instead of ending the process at once: from the Dump command's byte
// to the dump's end.
void interrupts_defer_stop(bool defer);
// Whether requests to stop are deferred now. Safe in a signal handler.
bool interrupts_stop_deferred(void);
// The process was continued after being stopped. Safe in a signal handler.
void interrupts_note_resume(void);
// How often the process has been continued so far; only its changes matter.
unsigned interrupts_resumes(void);
