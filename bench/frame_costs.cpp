// frame-costs: what each step trawler takes per accepted frame costs on this
// machine, beyond reading the frame and acknowledging it (which the reference
// receiver does too): the payload's append to the output file, the fstat that
// lets a partly written frame be cut off, and the progress line on standard
// output (line-buffered, so one write per frame), and the CRC32, MD5 and
// SHA-1 of the payload for the dump's summary. Measured in isolation with
// Google Benchmark, to tell which part of trawler's extra CPU time per frame
// is the file itself and which could be avoided or moved.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kPayload = 63416;
// The file is cut back to empty after this many frames (64 MiB), outside the
// timing, so that the page cache does not fill up over a long run.
constexpr int kFramesPerRound = 1024;

std::string temp_file()
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/frame-costs-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    ::close(fd);
    return path;
}

// The append itself: one write(2) of a whole payload to a file opened for
// appending, as trawler's unbuffered stream does.
void BM_FileAppend(benchmark::State &state)
{
    std::string path = temp_file();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    std::vector<unsigned char> payload(kPayload, 0x5A);
    int n = 0;
    for (auto _ : state) {
        if (::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
            state.SkipWithError("write failed");
        if (++n == kFramesPerRound) {
            state.PauseTiming();
            if (::ftruncate(fd, 0) != 0)
                state.SkipWithError("ftruncate failed");
            n = 0;
            state.ResumeTiming();
        }
    }
    ::close(fd);
    ::unlink(path.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_FileAppend);

// The size check before each append.
void BM_Fstat(benchmark::State &state)
{
    std::string path = temp_file();
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(::fstat(fd, &st));
    ::close(fd);
    ::unlink(path.c_str());
}
BENCHMARK(BM_Fstat);

// The progress line through a line-buffered stream into a pipe (as when
// standard output is piped), drained outside the timing.
void BM_ProgressLine(benchmark::State &state)
{
    int p[2];
    if (::pipe(p) != 0) {
        state.SkipWithError("pipe failed");
        return;
    }
    ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    ::fcntl(p[0], F_SETFL, O_NONBLOCK);
    FILE *out = ::fdopen(p[1], "w");
    std::setvbuf(out, nullptr, _IOLBF, BUFSIZ);
    char sink[1 << 16];
    int total = 0, n = 0;
    for (auto _ : state) {
        std::fprintf(out, ">> MB received: %d!\n", total++ >> 4);
        if (++n == 4096) {
            state.PauseTiming();
            while (::read(p[0], sink, sizeof sink) > 0) {
            }
            n = 0;
            state.ResumeTiming();
        }
    }
    std::fclose(out);
    ::close(p[0]);
}
BENCHMARK(BM_ProgressLine);

// The digests over one payload, as the dump summary keeps them.
void BM_Crc32(benchmark::State &state)
{
    std::vector<unsigned char> payload(kPayload, 0x5A);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (auto _ : state)
        crc = crc32(crc, payload.data(), static_cast<uInt>(payload.size()));
    benchmark::DoNotOptimize(crc);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_Crc32);

void digest(benchmark::State &state, const EVP_MD *md)
{
    std::vector<unsigned char> payload(kPayload, 0x5A);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    for (auto _ : state)
        EVP_DigestUpdate(ctx, payload.data(), payload.size());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(kPayload));
}
void BM_Md5(benchmark::State &state)
{
    digest(state, EVP_md5());
}
BENCHMARK(BM_Md5);
void BM_Sha1(benchmark::State &state)
{
    digest(state, EVP_sha1());
}
BENCHMARK(BM_Sha1);

} // namespace

BENCHMARK_MAIN();
