// frame-costs: what each step trawler takes per accepted frame costs on this
// machine, beyond reading the frame and acknowledging it (which the reference
// receiver does too): the payload's append to the output file, the fstat that
// lets a partly written frame be cut off, and the progress line on standard
// output (line-buffered, so one write per frame). Measured in isolation with
// Google Benchmark, to tell which part of trawler's extra CPU time per frame
// is the file itself and which could be avoided.
#include <benchmark/benchmark.h>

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

std::string temp_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/frame-costs-XXXXXX";
  int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  ::close(fd);
  return path;
}

// The append itself: one write(2) of a whole payload to a file opened for
// appending, as trawler's unbuffered stream does.
void BM_FileAppend(benchmark::State& state) {
  std::string path = temp_file();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  std::vector<unsigned char> payload(kPayload, 0x5A);
  int n = 0;
  for (auto _ : state) {
    if (::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size()))
      state.SkipWithError("write failed");
    if (++n == kFramesPerRound) {
      state.PauseTiming();
      if (::ftruncate(fd, 0) != 0) state.SkipWithError("ftruncate failed");
      n = 0;
      state.ResumeTiming();
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kPayload));
}
BENCHMARK(BM_FileAppend);

// The size check before each append.
void BM_Fstat(benchmark::State& state) {
  std::string path = temp_file();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  struct stat st;
  for (auto _ : state) benchmark::DoNotOptimize(::fstat(fd, &st));
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_Fstat);

// The progress line through a line-buffered stream into a pipe (as when
// standard output is piped), drained outside the timing.
void BM_ProgressLine(benchmark::State& state) {
  int p[2];
  if (::pipe(p) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  ::fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  FILE* out = ::fdopen(p[1], "w");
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

}  // namespace

BENCHMARK_MAIN();
