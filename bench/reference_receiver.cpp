// reference-receiver: the least a receiver can do with a dump, as the ceiling
// of the link that trawler is measured against. It opens the serial port
// given on the command line, reads each whole 63448-byte frame with poll and
// read, and answers 0xF0; it checks nothing and keeps nothing. A frame of
// length 0 ends it. It prints "ready" once the port is open and, at the end,
// how many data frames and payload bytes it acknowledged.
//
// Options add one of trawler's own steps each, so that the benchmark can tell
// what each costs on the same link: --append FILE writes each payload to FILE
// with one write(2) before the acknowledgement, --progress prints a progress
// line per frame on a line-buffered standard output, --fingerprints computes
// the CRC32, MD5 and SHA-1 of the payloads after each acknowledgement with the
// libraries trawler uses (libdeflate's CRC32, OpenSSL's EVP digests, loaded
// without a configuration file) and prints them at the end, and --sync
// flushes FILE to the disk with one fsync at the end.
//
// --smaps FILE copies its /proc/self/smaps to FILE after the dump, to tell
// where its memory is. Its last line is its own memory in KiB, "memory peak P
// anon A file F": VmHWM, RssAnon and RssFile of /proc/self/status read after
// the dump, the figures the benchmark reads of trawler at the menu after a
// dump.
#include "remote_sim.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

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

// The three fingerprints of the payloads, as trawler makes them.
struct Fingerprints {
    std::uint32_t crc = 0;
    EVP_MD_CTX *md5 = nullptr, *sha1 = nullptr;

    bool start()
    {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
        md5 = EVP_MD_CTX_new();
        sha1 = EVP_MD_CTX_new();
        return md5 && sha1 && EVP_DigestInit_ex(md5, EVP_md5(), nullptr) &&
               EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
    }
    void add(const unsigned char *data, std::size_t len)
    {
        crc = libdeflate_crc32(crc, data, len);
        EVP_DigestUpdate(md5, data, len);
        EVP_DigestUpdate(sha1, data, len);
    }
    void print()
    {
        std::printf("CRC32 %08x", static_cast<unsigned>(crc));
        for (EVP_MD_CTX *ctx : {md5, sha1}) {
            unsigned char d[EVP_MAX_MD_SIZE];
            unsigned n = 0;
            EVP_DigestFinal_ex(ctx, d, &n);
            std::printf(" %s ", ctx == md5 ? "MD5" : "SHA-1");
            for (unsigned i = 0; i < n; ++i)
                std::printf("%02x", d[i]);
        }
        std::printf("\n");
        EVP_MD_CTX_free(md5);
        EVP_MD_CTX_free(sha1);
    }
};

// Prints this process's peak and current resident memory in KiB, read into a
// buffer on the stack so that reading it costs no memory of its own.
void print_memory()
{
    char text[4096];
    long peak = -1, anon = -1, file = -1;
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = ::read(fd, text, sizeof text - 1);
        ::close(fd);
        text[n > 0 ? n : 0] = '\0';
        for (char *line = text; line && *line; line = std::strchr(line, '\n')) {
            line += *line == '\n';
            std::sscanf(line, "VmHWM: %ld kB", &peak);
            std::sscanf(line, "RssAnon: %ld kB", &anon);
            std::sscanf(line, "RssFile: %ld kB", &file);
        }
    }
    std::printf("memory peak %ld anon %ld file %ld\n", peak, anon, file);
}

// Copies /proc/self/smaps to path through a buffer on the stack.
bool copy_smaps(const char *path)
{
    int in = ::open("/proc/self/smaps", O_RDONLY | O_CLOEXEC);
    int out = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    char buf[4096];
    ssize_t n;
    while (ok && (n = ::read(in, buf, sizeof buf)) > 0)
        ok = ::write(out, buf, static_cast<std::size_t>(n)) == n;
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ok = ::close(out) == 0 && ok;
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    const char *port = nullptr;
    const char *append = nullptr, *smaps = nullptr;
    bool progress = false, fingerprints = false, sync = false;
    for (int i = 1; i < argc; ++i) {
        // Plain C strings: the receiver links no C++ library, like the
        // smallest program that could do its work.
        auto is = [&](const char *name) { return std::strcmp(argv[i], name) == 0; };
        if (is("--append") && i + 1 < argc) {
            append = argv[++i];
        } else if (is("--progress")) {
            progress = true;
        } else if (is("--fingerprints")) {
            fingerprints = true;
        } else if (is("--sync")) {
            sync = true;
        } else if (is("--smaps") && i + 1 < argc) {
            smaps = argv[++i];
        } else if (!port && argv[i][0] != '-') {
            port = argv[i];
        } else {
            port = nullptr;
            break;
        }
    }
    if (!port || (sync && !append)) {
        std::fprintf(stderr, "Usage: reference-receiver PORT [--append FILE [--sync]] [--progress] "
                             "[--fingerprints] [--smaps FILE]\n");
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
    Fingerprints prints;
    if (fingerprints && !prints.start()) {
        std::fprintf(stderr, "reference-receiver: the digests cannot start\n");
        return 1;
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
        if (fingerprints && length <= kFrameSize - kFrameHeader)
            prints.add(frame + kFrameHeader, length);
    }
    if (sync && ::fsync(out) != 0) {
        std::fprintf(stderr, "reference-receiver: cannot sync %s: %s\n", append,
                     std::strerror(errno));
        return 1;
    }
    if (fingerprints)
        prints.print();
    std::printf("frames %llu payload %llu\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(payload));
    print_memory();
    if (smaps && !copy_smaps(smaps)) {
        std::fprintf(stderr, "reference-receiver: cannot copy its smaps to %s\n", smaps);
        return 1;
    }
    return 0;
}
