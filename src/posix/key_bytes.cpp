// The keyboard's bytes from a file descriptor, with the wait that tells a
// lone Esc from an escape sequence.
#include "keys.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

// One byte from the descriptor *source, waiting at most timeout_ms (-1: without limit).
static int read_byte(void *source, int timeout_ms)
{
    int fd = *(const int *)source;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return KEY_BYTE_END;
        }
        if (r == 0)
            return KEY_BYTE_TIMEOUT;
        unsigned char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        return KEY_BYTE_END;
    }
}

int keys_read(int fd, int decode, int *pending)
{
    return keys_decode(read_byte, &fd, decode, pending);
}
