// Process-level pieces of the platform: sleeping, ending, signals.
#include "cleanup.h"
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Puts the terminal and the port back, then lets the signal do what it does.
static void on_fatal_signal(int sig)
{
    cleanup_run();
    raise(sig); // delivered with the default action once the handler returns
}

// The stop request; set by no handler yet.
static volatile sig_atomic_t stop_signal;

int plat_stop_requested(void)
{
    return stop_signal;
}

const char *plat_getenv(const char *name)
{
    return getenv(name);
}

void plat_init(void)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    atexit(cleanup_run);

    struct sigaction sa = {};
    sa.sa_handler = on_fatal_signal;
    fatal_signal_set(&sa.sa_mask); // no second clean-up cuts into the first
    sa.sa_flags = SA_RESETHAND;
    for (int sig : FATAL_SIGNALS) {
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }

    // A file-size limit must be a write error, not the end of the process.
    signal(SIGXFSZ, SIG_IGN);
}
