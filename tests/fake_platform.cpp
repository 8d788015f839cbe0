/*
 * Replaces the platform layer for unit tests. Keys come from a queue the test fills, and sleeps
 * are recorded and advance a fake clock instead of waiting. Pauses are counted, and plat_exit
 * throws Exit so a test can catch the exit code. reset() clears this shared state between tests.
 */
#include "fake_platform.h"

#include "platform.h"

#include <cstdio>

namespace fake_platform {

std::deque<int> keys;
std::vector<unsigned> sleeps;
int pauses;
uint64_t now_ms;
bool signals_held;

void reset()
{
    keys.clear();
    sleeps.clear();
    pauses = 0;
    now_ms = 0;
    signals_held = false;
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

void plat_exit(int code)
{
    fflush(stdout);
    // Flushing first keeps the printed output complete before the exception unwinds.
    throw Exit{code};
}

void plat_hold_signals(int hold)
{
    signals_held = hold != 0;
}

void plat_init(void)
{
}
