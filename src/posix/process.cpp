// Process-level pieces of the platform: sleeping, ending, signals.
#include "cleanup.h"
#include "interrupts.h"
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

void plat_sleep_ms(unsigned ms)
{
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint64_t plat_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

int plat_sync_file(FILE *f)
{
    if (fflush(f) != 0 || fsync(fileno(f)) != 0)
        return errno ? errno : EIO;
    return 0;
}

void plat_exit(int code)
{
    exit(code);
}

static const int FATAL_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

static void fatal_signal_set(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : FATAL_SIGNALS)
        sigaddset(set, sig);
}

void plat_hold_signals(int hold)
{
    sigset_t set;
    fatal_signal_set(&set);
    sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// The first request to stop while a dump defers them; 0 while none came.
static volatile sig_atomic_t stop_signal;

int plat_stop_requested(void)
{
    return stop_signal;
}

// While a dump runs, the first SIGINT, SIGTERM, SIGHUP or SIGPIPE is only kept
// for the dump loop, which records the dump and then ends the process by it.
// Otherwise, and for SIGQUIT or a second request (a write that is stuck must
// still be ended), puts the terminal and the port back and cuts an
// unacknowledged payload off, then lets the signal end the process. The other
// fatal signals stay blocked meanwhile, so it ends by this one.
static void on_fatal_signal(int sig)
{
    int saved_errno = errno;
    if (sig != SIGQUIT && interrupts_stop_deferred()) {
        if (stop_signal == 0) {
            stop_signal = sig;
            errno = saved_errno;
            return;
        }
        // Standard output gone again: the tool's own writes, not a request.
        if (sig == SIGPIPE) {
            errno = saved_errno;
            return;
        }
    }
    cleanup_run();
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    raise(sig);
}

static void on_continue(int)
{
    interrupts_note_resume();
}

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
// neither the port nor the image takes one's place and gets the menu, the
// messages or the keys.
static void fill_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
}

void plat_end_by_stop(int sig)
{
    interrupts_defer_stop(false);
    cleanup_run();
    signal(sig, SIG_DFL);
    raise(sig);
    _exit(128 + sig);
}

const char *plat_getenv(const char *name)
{
    return getenv(name);
}

void plat_init(void)
{
    fill_standard_descriptors();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    atexit(cleanup_run);

    struct sigaction sa = {};
    sa.sa_handler = on_fatal_signal;
    fatal_signal_set(&sa.sa_mask); // no second clean-up cuts into the first
    // A request kept for the dump loop must not cut a write short: a write
    // held up (a full pipe, a stopped terminal) goes on, and a second request
    // ends it.
    sa.sa_flags = SA_RESTART;
    for (int sig : FATAL_SIGNALS) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }

    // A pause (Ctrl+Z, SIGSTOP) restarts the dump's frame timeout, whatever
    // the keyboard is; the terminal's own handler notes it as well.
    struct sigaction cont = {};
    cont.sa_handler = on_continue;
    sigemptyset(&cont.sa_mask);
    cont.sa_flags = SA_RESTART;
    sigaction(SIGCONT, &cont, nullptr);

    // A file-size limit must be a write error, not the end of the process.
    signal(SIGXFSZ, SIG_IGN);
}
