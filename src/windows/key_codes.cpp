/*
 * Turns the console's codes into keys; a prefixed key gives two, KEY_PREFIX and then its scan code
 * held in *pending.
 */
#include "key_codes.h"

#include "platform.h"

int key_from_codes(int (*next_code)(void *source), void *source, int *pending)
{
    if (*pending >= 0) {
        int key = *pending;
        *pending = -1;
        return key;
    }
    int c = next_code(source);
    if (c != 0 && c != 0xE0)
        return c;
    int scan = next_code(source);
    if (scan < 0)
        return scan;
    *pending = KEY_SCAN_CODE + scan;
    return KEY_PREFIX;
}
