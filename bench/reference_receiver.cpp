// reference-receiver: the least a receiver can do with a dump, as the ceiling
// of the link that trawler is measured against. It opens the serial port
// given on the command line, reads each whole 63448-byte frame with poll and
// read, and answers 0xF0; it checks nothing and keeps nothing. A frame of
// length 0 ends it. It prints "ready" once the port is open and, at the end,
// how many data frames and payload bytes it acknowledged.
//
// Two options add one of trawler's own steps each, so that the benchmark can
// tell what each costs on the same link: --append FILE writes each payload to
// FILE with one write(2) before the acknowledgement, and --progress prints a
// progress line per frame on a line-buffered standard output.
#include "remote_sim.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

using remote_sim::kFrameHeader;
using remote_sim::kFrameSize;
constexpr int kFrameTimeoutMs = 10000;

unsigned char frame[kFrameSize];

// Returns false on a timeout, hang-up or error.
bool read_frame(int fd)
{
    std::size_t got = 0;
    while (got < kFrameSize) {
        ssize_t n = ::read(fd, frame + got, kFrameSize - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN)
            return false;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, kFrameTimeoutMs);
        if (r == 0)
            return false;
        if (r < 0 && errno != EINTR)
            return false;
    }
    return true;
}

bool write_ack(int fd)
{
    const unsigned char ack = 0xF0;
    for (;;) {
        ssize_t n = ::write(fd, &ack, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kFrameTimeoutMs) > 0)
                continue;
        }
        return false;
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *port = nullptr;
    const char *append = nullptr;
    bool progress = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--append" && i + 1 < argc) {
            append = argv[++i];
        } else if (a == "--progress") {
            progress = true;
        } else if (!port && a[0] != '-') {
            port = argv[i];
        } else {
            port = nullptr;
            break;
        }
    }
    if (!port) {
        std::fprintf(stderr, "Usage: reference-receiver PORT [--append FILE] [--progress]\n");
        return 2;
    }
    int out = -1;
    if (append) {
        out = ::open(append, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (out < 0) {
            std::fprintf(stderr, "reference-receiver: %s: %s\n", append, std::strerror(errno));
            return 1;
        }
    }
    if (progress)
        std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    int fd = ::open(port, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0) {
        std::fprintf(stderr, "reference-receiver: %s: %s\n", port, std::strerror(errno));
        return 1;
    }
    ::cfmakeraw(&t);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &t);
    std::printf("ready\n");
    std::fflush(stdout);

    std::uint64_t frames = 0, payload = 0;
    for (;;) {
        if (!read_frame(fd)) {
            std::fprintf(stderr,
                         "reference-receiver: the link fell silent or failed after %llu frames\n",
                         static_cast<unsigned long long>(frames));
            return 1;
        }
        const std::uint32_t length = remote_sim::header_length(frame);
        if (length == 0)
            break;
        ++frames;
        payload += length;
        if (out >= 0 && length <= kFrameSize - kFrameHeader &&
            ::write(out, frame + kFrameHeader, length) != static_cast<ssize_t>(length)) {
            std::fprintf(stderr, "reference-receiver: cannot write %s: %s\n", append,
                         std::strerror(errno));
            return 1;
        }
        if (progress)
            std::printf(">> MB received: %d!\n", static_cast<int>(payload >> 20));
        if (!write_ack(fd)) {
            std::fprintf(stderr, "reference-receiver: cannot acknowledge: %s\n",
                         std::strerror(errno));
            return 1;
        }
    }
    std::printf("frames %llu payload %llu\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(payload));
    return 0;
}
