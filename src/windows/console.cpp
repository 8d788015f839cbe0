// The keyboard on Windows: single keys from the console without echo or
// Enter, or the bytes of standard input when it is a pipe or a file; and the
// pause before the end. A stop request (Ctrl+C) is answered while a key is
// awaited.
#include "key_codes.h"
#include "message.h"
#include "platform.h"
#include "stop.h"

#include <windows.h>
#include <conio.h>

#include <csignal>
#include <cstdio>

static int pending_key = -1;

static bool stdin_is_console(void)
{
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// One code of the console's key read, once a key is there; a stop asked for
// meanwhile is answered. The console's input handle is not waited on: a
// record that is no key (a Shift pressed alone, the mouse, focus) would keep
// it signalled, so the key read is looked at every 50 ms instead.
static int console_code(void *)
{
    while (!_kbhit())
        if (stop_wait_ms(50))
            stop_answer();
    int c = _getch();
    // _getch hands over Ctrl+C as a key: it ends the process as the
    // console's Ctrl+C does, with everything put back.
    if (c == 3)
        stop_now(SIGINT);
    return c;
}

// One byte of standard input when it is a pipe or a file; KEY_EOF at its end.
// A pipe is waited on in short steps, so that a stop is answered meanwhile.
static int stream_byte(void)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (GetFileType(in) == FILE_TYPE_PIPE) {
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(in, nullptr, 0, nullptr, &avail, nullptr) || avail > 0)
                break; // a byte, or the end: ReadFile tells which
            if (stop_wait_ms(50))
                stop_answer();
        }
    }
    unsigned char one;
    DWORD got = 0;
    if (!ReadFile(in, &one, 1, &got, nullptr) || got == 0)
        return KEY_EOF;
    return one;
}

int plat_getkey(void)
{
    fflush(stdout);
    if (plat_stop_requested())
        stop_answer();
    if (stdin_is_console())
        return key_from_codes(console_code, nullptr, &pending_key);
    // Not a console: its bytes one at a time, raw.
    if (pending_key >= 0) {
        int key = pending_key;
        pending_key = -1;
        return key;
    }
    return stream_byte();
}

void plat_discard_typeahead(void)
{
    pending_key = -1;
    if (stdin_is_console())
        FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
}

void plat_pause(void)
{
    message_text("Press any key to continue . . .");
    pending_key = -1; // the rest of an earlier key is not the key awaited
    plat_getkey();
    pending_key = -1; // a key of two codes is still one key
    message_text("\n");
}
