#include "fake_platform.h"

#include "fake_adapter.h"

#include "cleanup.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace fake_platform {

std::deque<int> keys;
std::vector<unsigned> sleeps;
int pauses;
std::vector<size_t> discards;
uint64_t now_ms;
bool signals_held;
std::vector<std::string> synced;
std::deque<int> sync_errors;
int stop_requested;
int ended_by_stop;
std::set<std::string> unmatched_patterns;

void reset()
{
    keys.clear();
    sleeps.clear();
    pauses = 0;
    discards.clear();
    now_ms = 0;
    fake_adapter::clock_ms = &now_ms;
    signals_held = false;
    synced.clear();
    sync_errors.clear();
    stop_requested = 0;
    ended_by_stop = 0;
    unmatched_patterns.clear();
}

} // namespace fake_platform

using namespace fake_platform;

int plat_getkey(void)
{
    if (keys.empty())
        return KEY_EOF;
    int key = keys.front();
    keys.pop_front();
    return key;
}

void plat_discard_typeahead(void)
{
    // The queued keys are not removed; only how many were still unread is recorded.
    discards.push_back(keys.size());
}

void plat_pause(void)
{
    printf("Press any key to continue . . .\n");
    pauses++;
}

void plat_sleep_ms(unsigned ms)
{
    sleeps.push_back(ms);
    now_ms += ms;
}

uint64_t plat_now_ms(void)
{
    return now_ms;
}

void plat_end_by_stop(int sig)
{
    fake_platform::ended_by_stop = sig;
    // The status is 128 plus the signal number: a request of 2 throws Exit{130}.
    throw fake_platform::Exit{128 + sig};
}

void plat_exit(int code)
{
    // Output printed before the end is flushed, so a test reading stdout sees all of it.
    fflush(stdout);
    cleanup_run(); // as the real one's exit() does through atexit
    throw Exit{code};
}

int plat_sync_file(FILE *f)
{
    fflush(f);
#ifdef _WIN32
    synced.push_back("?"); // no /proc to name the file by
#else
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(f));
    // readlink adds no terminating zero, so the string is built from the length it returns; a
    // failed lookup records "?".
    ssize_t n = readlink(link, path, sizeof path - 1);
    synced.push_back(n > 0 ? std::string(path, (size_t)n) : "?");
#endif
    // With no scripted error left, a sync succeeds with 0.
    if (sync_errors.empty())
        return 0;
    int err = sync_errors.front();
    sync_errors.pop_front();
    return err;
}

void plat_hold_signals(int hold)
{
    signals_held = hold != 0;
}

int plat_stop_requested(void)
{
    return stop_requested;
}

const char *plat_getenv(const char *name)
{
    return getenv(name);
}

void plat_init(void) {}

// As on POSIX systems: the names arrive expanded.
void plat_expand_wildcards(std::vector<std::string> *) {}

bool plat_unmatched_pattern(const char *name)
{
    return unmatched_patterns.count(name) != 0;
}
