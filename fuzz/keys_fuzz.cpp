// Fuzzes the key reader, keys_read(), with arbitrary bytes on a pipe, both as
// a terminal's keys (escape sequences decoded) and as plain input.
//
// Checked for every key it reports, from how many bytes that key took off
// the pipe:
//  - plain input: every byte is a key of its own, in order;
//  - decoded: a key of one byte is that byte; a key that took more bytes
//    started with Esc and is reported as the prefix code followed by a code
//    that is neither a menu key ('1' to '8') nor Esc, so no byte inside an
//    escape sequence ever acts as a menu key or quits (Esc Esc aside);
//  - a key that starts with Esc takes exactly the bytes of one escape
//    sequence as terminals send them (ECMA-48 CSI: Esc [ up to a final byte
//    from '@' to '~'; the Linux console's Esc [ [ X; SS3: Esc O X; Alt: Esc
//    and one byte), or all that is left when the input ends inside one;
//  - a lone Esc is reported only when nothing follows it; Esc twice is two
//    Esc keys;
//  - the end of input is reported once every byte has been taken, and again
//    on every read after it.
#include "check.h"
#include "keys.h"
#include "platform.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool menu_key_or_esc(int code)
{
    return code == 27 || (code >= '1' && code <= '8');
}

int unread(int fd)
{
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0)
        fuzz_fail("FIONREAD");
    return n;
}

// How many bytes, Esc included, the escape sequence at data[0..n) has.
size_t sequence_length(const uint8_t *data, size_t n)
{
    size_t len;
    if (n >= 2 && data[1] == '[' && !(n >= 3 && data[2] == '[')) {
        len = 2;
        while (len < n && !(data[len] >= 0x40 && data[len] <= 0x7E))
            len++;
        len++; // the final byte
    } else if (n >= 2 && (data[1] == 'O' || data[1] == '[')) {
        len = data[1] == 'O' ? 3 : 4;
    } else {
        len = 2;
    }
    return len < n ? len : n;
}

void read_all(const uint8_t *data, size_t size, int decode)
{
    int fds[2];
    if (pipe(fds) != 0)
        fuzz_fail("pipe");
    if (write(fds[1], data, size) != (ssize_t)size)
        fuzz_fail("write to the pipe");
    close(fds[1]); // the end of input follows the bytes

    size_t pos = 0;
    int pending = -1;
    for (;;) {
        int before = unread(fds[0]);
        CHECK((size_t)before == size - pos);
        int key = keys_read(fds[0], decode, &pending);
        size_t took = (size_t)(before - unread(fds[0]));
        if (key == KEY_EOF) {
            CHECK(pos == size && took == 0);
            break;
        }
        CHECK(took >= 1);
        if (decode && took == 2 && data[pos] == 27 && data[pos + 1] == 27) {
            // Esc twice: two Esc keys, the second without a byte of its own.
            CHECK(key == 27 && pending == 27);
            CHECK(keys_read(fds[0], decode, &pending) == 27);
            CHECK(unread(fds[0]) == (int)(size - pos - took) && pending == -1);
        } else if (!decode || took == 1) {
            CHECK(took == 1 && key == data[pos]);
            if (decode && key == 27)
                CHECK(pos + 1 == size); // Esc with bytes after it starts a sequence
            CHECK(pending == -1);
        } else {
            CHECK(data[pos] == 27 && key == KEY_PREFIX && pending >= 0);
            CHECK(took == sequence_length(data + pos, size - pos));
            int code = keys_read(fds[0], decode, &pending);
            CHECK(unread(fds[0]) == (int)(size - pos - took)); // no byte taken for it
            CHECK(code >= 0 && !menu_key_or_esc(code) && pending == -1);
        }
        pos += took;
    }
    CHECK(keys_read(fds[0], decode, &pending) == KEY_EOF);
    close(fds[0]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) // a pipe holds this much without a reader
        return 0;
    read_all(data, size, 0);
    read_all(data, size, 1);
    return 0;
}
