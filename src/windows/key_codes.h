// Keys from the codes of the console's key read (_getch): a key that is not
// a character (an arrow, a function key, Alt with a key) comes as a prefix
// code, 0 or 0xE0, then its scan code.
#pragma once

// Added to a scan code that follows a prefix code: scan codes overlap the
// characters ('.' is scan code 0x34, the code of '4'), so the menu must never
// see one as a key of its own.
enum { KEY_SCAN_CODE = 0x100 };

// One key from next_code (which gives the key read's codes one at a time):
// a character as its code; for a prefix code, KEY_PREFIX now and
// KEY_SCAN_CODE + the scan code in *pending, for the next call. *pending is
// -1 when nothing waits; a negative code from next_code is returned as it is.
int key_from_codes(int (*next_code)(void *source), void *source, int *pending);
