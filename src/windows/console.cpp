// The keyboard on Windows: single keys from the console without echo or
// Enter, or the bytes of standard input when it is a pipe or a file; and the
// pause before the end.
#include "cleanup.h"
#include "platform.h"

#include <windows.h>
#include <conio.h>

#include <cstdio>

static int pending_key = -1;

static bool stdin_is_console(void)
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

int plat_getkey(void)
{
    fflush(stdout);
    if (pending_key >= 0) {
        int key = pending_key;
        pending_key = -1;
        return key;
    }
    if (stdin_is_console()) {
        int c = _getch();
        // Arrows and function keys come as a prefix code and a scan code.
        if (c == 0 || c == 0xE0) {
            pending_key = _getch();
            return KEY_PREFIX;
        }
        // _getch hands over Ctrl+C as a key: it ends the process as it would
        // at a prompt, with everything put back.
        if (c == 3) {
            plat_hold_signals(1); // as the console's own Ctrl+C handler does
            cleanup_run();
            ExitProcess(STATUS_CONTROL_C_EXIT);
        }
        return c;
    }
    // Not a console: its bytes one at a time, raw; the end of input ends
    // the keys.
    unsigned char byte;
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) || got == 0)
        return KEY_EOF;
    return byte;
}

void plat_discard_typeahead(void)
{
    pending_key = -1;
    if (stdin_is_console())
        FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
}

void plat_pause(void)
{
    printf("Press any key to continue . . .");
    pending_key = -1; // the rest of an earlier key is not the key awaited
    plat_getkey();
    pending_key = -1; // a key of two codes is still one key
    printf("\n");
}
