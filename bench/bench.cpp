// trawler-bench: how fast the real trawler takes a dump from the simulated
// remote unit over a pseudo-terminal, side by side with a minimal reference
// receiver on the same kind of link; and how long a dump takes on real FTDI
// adapters according to the link model.
#include "link_model.h"
#include "remote_sim.h"
#include "temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Measures a serial-dump receiver against a simulated remote unit and prints the results. A Unit
// runs the unit on a pseudo-terminal in its own thread and times the dump from its hooks. spawn
// starts the receiver as a child with piped standard streams, and run_trawler or run_reference
// watches those pipes until both end, then reaps the child for its CPU time and checks the result.
// measure interleaves trawler/reference pairs and reports medians. The --model, --explain, --pace,
// --smoke and --sizes modes, which parse_args makes exclusive, each reuse the same two runners.
extern char** environ;

namespace rs = remote_sim;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// Single- and dual-layer DVD capacities (2,295,104 and 4,171,712 sectors of 2048 bytes).
constexpr std::uint64_t kDvd5 = 4700372992ull;
constexpr std::uint64_t kDvd9 = 8543666176ull;
// A dump in which no frame moves for this long has failed.
constexpr double kStallSeconds = 30;

// Printed to stdout by -h/--help, after which parse_args returns 0 and nothing runs.
const char kUsage[] =
    "Usage: trawler-bench [OPTIONS]\n"
    "\n"
    "Dumps the sample image through the simulated remote unit over a\n"
    "pseudo-terminal, alternately with the real trawler and with a minimal\n"
    "reference receiver (reads each whole frame and acknowledges it, nothing\n"
    "else), and prints both rates, both CPU times per GiB, their ratios and\n"
    "trawler's peak resident memory. Every file trawler writes is compared with\n"
    "the image and deleted.\n"
    "\n"
    "  --size SIZE         image size (default 256M; K, M, G suffixes, at most 4G)\n"
    "  --pairs N           interleaved trawler/reference pairs (default 7)\n"
    "  --sizes             repeat for 64M, 512M and 4G and show how time and\n"
    "                      peak memory grow\n"
    "  --smoke             quick check that the benchmark works: a 4M image, one\n"
    "                      pair, and one paced dump (figures are not judged)\n"
    "  --model             print the expected dump times on real adapters (link\n"
    "                      model) and check the model against paced dumps of\n"
    "                      --size (default 4M)\n"
    "  --pace RATE,LATENCY_MS[,TURNAROUND_US]\n"
    "                      pace the unit like a real adapter (RATE in bytes/s,\n"
    "                      k/M/G are powers of 1000) and print the model's time\n"
    "  --cpus UNIT[,RECEIVER]\n"
    "                      bind the simulated unit's thread and the receiver to\n"
    "                      these CPUs (one number: both on the same CPU);\n"
    "                      'free' leaves them to the scheduler (default: both\n"
    "                      on the last CPU this program may use)\n"
    "  --explain           where trawler's time and CPU go: the reference with\n"
    "                      trawler's steps added one at a time (progress line,\n"
    "                      file append), and trawler writing to /dev/null\n"
    "  --null-output       trawler writes to /dev/null (to tell the file's cost\n"
    "                      from the rest; nothing is compared)\n"
    "  --trawler PATH      the trawler binary (default: next to this program)\n"
    "  --reference PATH    the reference receiver (default: next to this program)\n"
    "  --dir DIR           where trawler's output goes (default $TMPDIR or /tmp)\n"
    "  -h, --help          show this text\n"
    "\n"
    "Rates are in MB/s (10^6 bytes per second) of image bytes; CPU times are the\n"
    "user+system time of the receiving process itself (wait4); peak memory is\n"
    "VmHWM of trawler's own process, read just before it quits.\n";

// Filled in by parse_args. size_given lets --smoke and --model fall back to 4 MiB only when --size
// was absent. pace, when set, paces every dump that measure and run_explain make.
struct Config {
  std::string trawler, reference, dir;
  std::uint64_t size = 256 * kMiB;
  bool size_given = false;
  int pairs = 7;
  bool sizes = false, smoke = false, model = false, explain = false, null_output = false;
  std::optional<rs::LinkModel> pace;
};

// CPUs that the simulated unit's thread and the receiving process are bound
// to (--cpus); -1 leaves them to the scheduler. Left alone, the scheduler puts
// the two either on one CPU (the receiver then reads a frame in a few large
// pieces) or on two (it reads many small ones, at several times the CPU time
// per byte and a fraction of the rate), and changes its mind between runs, so
// that pairs differ by factors. By default both go on one CPU.
int g_unit_cpu = -1, g_receiver_cpu = -1;
// Set by any --cpus; when it stays false, parse_args puts both unit and receiver on
// last_allowed_cpu().
bool g_cpus_given = false;

// The last CPU this process may run on.
int last_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  // Scans downward so the highest set bit wins: with an affinity of CPUs 0-3 this returns 3. -1,
  // if the mask can't be read, leaves both to the scheduler.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return -1;
}

// Only used for the header line main prints.
std::string cpus_text() {
  if (g_unit_cpu < 0) return "unit and receiver left to the scheduler";
  if (g_unit_cpu == g_receiver_cpu) return "unit and receiver on CPU " + std::to_string(g_unit_cpu);
  return "unit on CPU " + std::to_string(g_unit_cpu) + ", receiver on CPU " + std::to_string(g_receiver_cpu);
}

// Binds the calling thread (or, after fork, process) to cpu.
void bind_to(int cpu) {
  // A negative cpu means "left to the scheduler". In spawn's child this runs before execve, and
  // the receiver runs with the affinity its process already has.
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Steady clock in seconds; only differences of it are used, so wall-clock changes do not affect
// timings.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; }

// RUSAGE_THREAD counts only the calling thread, so the Unit thread's figure leaves out the main
// thread's polling of the pipes.
double thread_cpu() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// Picks the largest unit that divides exactly: 4294967296 gives "4 GiB", 4194304 gives "4 MiB",
// 1000 gives "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Below 120 s: "95.3 s". Below an hour the second snprintf replaces the first: 754 s gives "12 min
// 34 s". From an hour up: 9000 s gives 2 h and (1800+30)/60 = "30 min".
std::string duration_text(double s) {
  char buf[64];
  if (s < 120) {
    std::snprintf(buf, sizeof buf, "%.1f s", s);
  } else {
    long total = std::lround(s);
    std::snprintf(buf, sizeof buf, "%ld h %02ld min", total / 3600, (total % 3600 + 30) / 60);
    if (total < 3600) std::snprintf(buf, sizeof buf, "%ld min %02ld s", total / 60, total % 60);
  }
  return buf;
}

// Takes a copy so it can sort. {3,1,2} gives 2; {4,1,3,2} gives (2+3)/2 = 2.5. Empty gives NaN,
// which printf shows as nan.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// ------------------------------------------------------------ child processes

struct Child {
  // in is the write end of the child's stdin. out and err are the non-blocking read ends of its
  // stdout and stderr.
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends of its standard streams
};

// Starts args[0] with execve, which does not search PATH. port, when not empty, reaches it as
// TRAWLER_PORT; the reference receiver gets its port as an argument instead, so it is called with
// "".
Child spawn(const std::vector<std::string>& args, const std::string& port) {
  std::vector<std::string> env;
  // Drops any inherited TRAWLER_PORT so that only the one for this run is seen; 13 is the length
  // of "TRAWLER_PORT=".
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TRAWLER_PORT=", 13) != 0) env.emplace_back(*e);
  if (!port.empty()) env.push_back("TRAWLER_PORT=" + port);
  // A local copy, so that data() gives the non-const char* execve needs and the strings outlive
  // the call.
  std::vector<std::string> a = args;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // O_CLOEXEC closes the original pipe descriptors at exec; the copies dup2 makes on 0, 1 and 2 do
  // not carry the flag, so the child keeps only its standard streams.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  // Room for every progress line printed between two looks at the pipe.
  ::fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // Runs in the child before exec, so only the receiver is bound, not this benchmark.
    bind_to(g_receiver_cpu);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only if execve fails; reap then reports "exit status 127".
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::fcntl(out[0], F_SETFL, O_NONBLOCK);
  ::fcntl(err[0], F_SETFL, O_NONBLOCK);
  // The read ends are non-blocking, so drain never waits on a child that is silent.
  return {pid, in[1], out[0], err[0]};
}

// Reads what is waiting on fd without blocking; false once it is at its end.
bool drain(int fd, std::string& into, std::size_t keep) {
  // Keeps reading until the pipe is empty (EAGAIN) or at its end, retrying on EINTR.
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      into.append(buf, static_cast<std::size_t>(r));
      // Keeps only the last keep bytes: with keep 65536 and 70000 bytes held, the first 4464 are
      // dropped.
      if (into.size() > keep) into.erase(0, into.size() - keep);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // True only for EAGAIN (still open, nothing more yet). End of file (r == 0) or any other error
    // returns false, and the caller stops reading that fd.
    return r < 0 && errno == EAGAIN;
  }
}

// The resident memory of a running process's own address space, in KiB (-1
// where it cannot be read): its peak (VmHWM), and what it holds now in
// private memory (RssAnon) and in mapped files such as its libraries
// (RssFile). Unlike ru_maxrss after fork and exec, none of them includes the
// memory of the process that started it.
struct Memory {
  // Stay -1 for a field absent from the status file, or when the process is gone.
  long peak = -1, anon = -1, file = -1;
};

Memory memory_of(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  Memory m;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return m;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    // Every line is tried against all three patterns, and only the one that matches writes its
    // field.
    std::sscanf(line, "VmHWM: %ld kB", &m.peak);
    std::sscanf(line, "RssAnon: %ld kB", &m.anon);
    std::sscanf(line, "RssFile: %ld kB", &m.file);
  }
  std::fclose(f);
  return m;
}

// ------------------------------------------------------------ one dump

struct Run {
  // The runners set ok just before reap and let the first failed check clear it; error keeps that
  // first reason, and reap adds one only if none is there yet.
  bool ok = false;
  std::string error;
  double seconds = 0;       // from the Dump command (or the first frame) to the end frame
  double cpu = 0;           // user+system seconds of the receiving process
  double user = 0, sys = 0;
  double sender_cpu = 0;    // CPU seconds of the simulated unit's thread
  long peak_kib = -1;       // trawler only: VmHWM of its own process
  Memory memory;            // trawler only: at the menu after the dump
  long ru_maxrss_kib = -1;  // wait4's figure, for comparison
};

// Compares the file at path with the sample image of size bytes.
std::string compare_with_sample(const std::string& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + ": " + std::strerror(errno);
  // The image is compared in 4 MiB pieces, each regenerated with fill_sample for the same offset,
  // so memory stays bounded whatever the size.
  std::vector<std::uint8_t> got(4 * kMiB), want(4 * kMiB);
  std::uint64_t at = 0;
  std::string problem;
  for (;;) {
    ssize_t r = ::read(fd, got.data(), got.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      problem = std::string("cannot read the output: ") + std::strerror(errno);
      break;
    }
    if (r == 0) {
      if (at != size) problem = "the output has " + std::to_string(at) + " bytes, expected " + std::to_string(size);
      break;
    }
    std::size_t n = static_cast<std::size_t>(r);
    // Caught before fill_sample is asked for bytes past the image's end.
    if (at + n > size) {
      problem = "the output is longer than the image (" + std::to_string(size) + " bytes)";
      break;
    }
    rs::fill_sample(1, at, want.data(), n);
    if (std::memcmp(got.data(), want.data(), n) != 0) {
      std::size_t i = 0;
      while (got[i] == want[i]) ++i;
      problem = "the output differs from the image at offset " + std::to_string(at + i);
      break;
    }
    at += n;
  }
  ::close(fd);
  // Empty means the file matches the image byte for byte and has its length.
  return problem;
}

// The simulated unit serving on a pseudo-terminal from a thread, timing the
// dump between the Dump command (or the start of serve_dump) and the end frame.
class Unit {
 public:
  // Both dump modes share this setup. The pacing model is copied into link_ so the pointer in
  // opts_ stays valid, and the stop fd lets stop() end a dump that is still running.
  Unit(std::uint64_t size, const std::optional<rs::LinkModel>& pace) : image_(size) {
    if (pace) link_ = *pace;
    opts_.image = &image_;
    opts_.dump.stats = &stats_;
    opts_.dump.stop_fd = stop_.fd();
    opts_.dump.link = pace ? &link_ : nullptr;
    // Only the Dump command starts the clock, so time spent at the menu before it is not counted.
    hooks_.on_command = [this](std::uint8_t cmd) {
      if (cmd == rs::kCmdDump) start_ = now();
    };
    // Each acknowledgement counts as progress for stalled().
    hooks_.on_ack = [this](std::uint64_t, std::uint8_t, std::uint64_t) { last_move_ = now(); };
    opts_.dump.hooks = &hooks_;
  }
  ~Unit() { stop(); }

  // The pseudo-terminal the receiver opens; the unit works on the master side.
  const std::string& port() const { return port_.path(); }

  // Answers commands like the console program, the Dump command with a dump.
  void serve() {
    // Set before the thread starts, so stalled() counts from now even if no frame is ever
    // acknowledged.
    last_move_ = now();
    thread_ = std::thread([this] {
      bind_to(g_unit_cpu);
      double cpu0 = thread_cpu();
      opts_.dump.hooks = &hooks_;
      // Records the end time and whether the dump ended kComplete. The main thread reads both
      // through complete() and seconds().
      hooks_.on_dump_end = [this](const rs::DumpResult& r) {
        end_ = now();
        complete_ = r.end == rs::DumpEnd::kComplete;
      };
      rs::serve(port_.master(), opts_);
      cpu_ = thread_cpu() - cpu0;
    });
  }
  // Sends the dump at once, without a command.
  void dump() {
    // Used by run_reference, which calls this only after the receiver reports it is ready, so the
    // clock starts with serve_dump itself.
    last_move_ = now();
    thread_ = std::thread([this] {
      bind_to(g_unit_cpu);
      double cpu0 = thread_cpu();
      start_ = now();
      rs::DumpResult r = rs::serve_dump(port_.master(), image_, opts_.dump);
      end_ = now();
      complete_ = r.end == rs::DumpEnd::kComplete;
      cpu_ = thread_cpu() - cpu0;
    });
  }
  // Raises the stop signal and joins. Callers read seconds() and cpu() only after this, because
  // cpu_ is a plain double the thread writes and the join orders that write before the read.
  void stop() {
    stop_.raise();
    if (thread_.joinable()) thread_.join();
  }
  // True when no acknowledgement has come for more than kStallSeconds (30 s).
  bool stalled() const { return now() - last_move_ > kStallSeconds; }
  bool complete() const { return complete_; }
  double seconds() const { return end_ - start_; }
  double cpu() const { return cpu_; }
  const rs::Stats& stats() const { return stats_; }

 private:
  rs::SampleImage image_;
  rs::LinkModel link_;
  rs::PtyPort port_;
  rs::StopSignal stop_;
  rs::Stats stats_;
  rs::Hooks hooks_;
  rs::ServeOptions opts_;
  std::thread thread_;
  // Atomic because the unit thread writes them while the main thread polls stalled() and, later,
  // seconds().
  std::atomic<double> start_{0}, end_{0}, last_move_{0};
  std::atomic<bool> complete_{false};
  double cpu_ = 0;
};

// Waits for the child's end and fills in its CPU time.
void reap(const Child& c, Run& run, const char* name) {
  // Blocks until the child exits; wait4 also gives its own CPU time and ru_maxrss.
  int status = 0;
  rusage ru{};
  // Retries only on EINTR. Any other failure leaves status 0 and ru zeroed.
  while (::wait4(c.pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  run.user = seconds(ru.ru_utime);
  run.sys = seconds(ru.ru_stime);
  run.cpu = run.user + run.sys;
  run.ru_maxrss_kib = ru.ru_maxrss;
  // A signal (for example the SIGKILL after a stall) or a non-zero exit marks the run failed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.ok = false;
    if (run.error.empty())
      run.error = std::string(name) + " ended with " +
                  (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                     : "signal " + std::to_string(WTERMSIG(status)));
  }
}

// One trawler dump with the unit in serve mode: trawler is driven by keys on its stdin, and the
// run passes only if the dump completes, nothing is rejected or reported as an error, and the
// output file equals the image.
Run run_trawler(const Config& cfg, std::uint64_t size, const std::optional<rs::LinkModel>& pace,
                bool null_output = false) {
  Run run;
  kit::TempDir dir("trawler-bench", cfg.dir);
  null_output = null_output || cfg.null_output;
  // With null_output the file is not written and so is not compared.
  const std::string out = null_output ? "/dev/null" : dir / "dump.bin";
  Unit unit(size, pace);
  unit.serve();
  Child c = spawn({cfg.trawler, out}, unit.port());
  // The key sent on stdin to choose the dump; the Unit's clock starts when trawler then sends the
  // Dump command.
  const char dump_key = '4';
  if (::write(c.in, &dump_key, 1) != 1) run.error = "cannot send keys to trawler";

  std::string tail, err;
  bool quit_sent = false, out_open = true, err_open = true, errors = false;
  while (out_open || err_open) {
    ::usleep(20000);  // looks at the pipes 50 times a second, not once a frame
    if (out_open) out_open = drain(c.out, tail, 1 << 16);
    if (err_open) err_open = drain(c.err, err, 1 << 16);
    // Only the last 64 KiB of stdout are kept, so an error line is caught if it is still in that
    // tail at one of the 50 looks a second.
    if (tail.find("Error") != std::string::npos || tail.find("Checkbyte") != std::string::npos) errors = true;
    // The menu text must come after the latest "done" line, which shows trawler is idle and
    // waiting for a key.
    std::size_t done = tail.rfind(">> Dumping done!\n");
    if (!quit_sent && done != std::string::npos && tail.find("ESC -> Exit!\n", done) != std::string::npos) {
      // Back at the menu, waiting for a key: its peak is final.
      run.memory = memory_of(c.pid);
      run.peak_kib = run.memory.peak;
      const char esc = 27;
      // ESC (27) exits trawler's menu; closing stdin as well means trawler gets end of input if it
      // reads again.
      if (::write(c.in, &esc, 1) != 1) run.error = "cannot send keys to trawler";
      ::close(c.in);
      c.in = -1;
      quit_sent = true;
    }
    // After 30 s without an acknowledgement the child is killed, which ends both pipes and so this
    // loop.
    if (!quit_sent && unit.stalled()) {
      run.error = "the dump stalled; killed trawler";
      ::kill(c.pid, SIGKILL);
      ::close(c.in);
      c.in = -1;
      quit_sent = true;
    }
  }
  // Still open only if the loop ended without the quit or stall branch, for example when trawler
  // exited on its own.
  if (c.in >= 0) ::close(c.in);
  ::close(c.out);
  ::close(c.err);
  run.ok = true;
  reap(c, run, "trawler");
  // Stops the unit thread before its time and CPU are read.
  unit.stop();
  run.seconds = unit.seconds();
  run.sender_cpu = unit.cpu();
  // The checks run in order and only the first failing one names the error: a key-sending or stall
  // error, then an incomplete dump, an error message, rejected frames, and last the file
  // comparison.
  if (run.ok && !run.error.empty()) run.ok = false;
  if (run.ok && !unit.complete()) {
    run.ok = false;
    run.error = "the dump did not complete";
  }
  if (run.ok && errors) {
    run.ok = false;
    run.error = "trawler reported an error";
  }
  // Any retry acknowledgement counted by the unit fails the run, even if the dump later completed.
  if (run.ok && unit.stats().acks_retry) {
    run.ok = false;
    run.error = "trawler rejected " + std::to_string(unit.stats().acks_retry) + " frames";
  }
  if (!run.ok && !err.empty()) run.error += "\ntrawler said: " + err;
  // Done last, since it reads the whole file and only matters for an otherwise good run.
  if (run.ok && !null_output) {
    std::string problem = compare_with_sample(out, size);
    if (!problem.empty()) {
      run.ok = false;
      run.error = problem;
    }
  }
  return run;
}

// extra: options of the reference receiver that add one of trawler's steps.
Run run_reference(const Config& cfg, std::uint64_t size, const std::optional<rs::LinkModel>& pace,
                  const std::vector<std::string>& extra = {}) {
  // A dump to the reference receiver, which gets the port as an argument; extra adds options that
  // copy trawler's steps, as run_explain uses.
  Run run;
  kit::TempDir dir("trawler-bench", cfg.dir);
  Unit unit(size, pace);
  std::vector<std::string> args = {cfg.reference, unit.port()};
  // The placeholder "FILE" becomes a path in this run's temporary directory.
  for (const std::string& e : extra) args.push_back(e == "FILE" ? dir / "dump.bin" : e);
  // stdin is not used and is closed at once.
  Child c = spawn(args, "");
  ::close(c.in);
  std::string out, err;
  // The dump starts once the receiver has its port open.
  double deadline = now() + 10;
  // Waits for "ready" for up to 10 s, polling stdout in 100 ms steps; the loop also ends if stdout
  // closes.
  while (out.find("ready\n") == std::string::npos && now() < deadline) {
    pollfd p{c.out, POLLIN, 0};
    ::poll(&p, 1, 100);
    if (!drain(c.out, out, 1 << 16)) break;
  }
  // Without "ready" the receiver is killed and no dump is sent. The loop below still drains both
  // pipes until they close, and reap then records the failure.
  if (out.find("ready\n") == std::string::npos) {
    ::kill(c.pid, SIGKILL);
    run.error = "the reference receiver did not start";
  } else {
    // The dump is sent only once the receiver has its port open.
    unit.dump();
  }
  bool out_open = true, err_open = true, killed = false;
  while (out_open || err_open) {
    ::usleep(20000);
    if (out_open) out_open = drain(c.out, out, 1 << 16);
    if (err_open) err_open = drain(c.err, err, 1 << 16);
    if (!killed && unit.stalled()) {
      run.error = "the dump stalled; killed the reference receiver";
      ::kill(c.pid, SIGKILL);
      killed = true;
    }
  }
  ::close(c.out);
  ::close(c.err);
  run.ok = true;
  reap(c, run, "the reference receiver");
  unit.stop();
  run.seconds = unit.seconds();
  run.sender_cpu = unit.cpu();
  if (run.ok && !run.error.empty()) run.ok = false;
  // Whole frames rounded up: a size one byte over a multiple of kPayloadMax needs one more frame.
  const std::uint64_t frames = (size + rs::kPayloadMax - 1) / rs::kPayloadMax;
  const std::string expect = "frames " + std::to_string(frames) + " payload " + std::to_string(size) + "\n";
  // The receiver must print exactly this frame and byte count, so a dump it cut short fails even
  // if the unit ended kComplete.
  if (run.ok && (!unit.complete() || out.find(expect) == std::string::npos)) {
    run.ok = false;
    run.error = "the reference receiver did not get the whole dump";
  }
  if (!run.ok && !err.empty()) run.error += "\nreference receiver said: " + err;
  return run;
}

// ------------------------------------------------------------ reports

double mb_per_s(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }
// CPU seconds scaled to one GiB: 0.5 s for 256 MiB gives 0.5/0.25 = 2 s/GiB. Likewise mb_per_s
// gives 268435456 bytes in 2 s as 134.2 MB/s.
double per_gib(double cpu, std::uint64_t bytes) { return cpu / (static_cast<double>(bytes) / kGiB); }

// The medians of one measure call. peak_kib is the highest peak of all pairs and peak_kib_min the
// lowest; ru_maxrss_kib is the highest wait4 figure.
struct Summary {
  std::uint64_t size = 0;
  int pairs = 0;
  double tool_rate = 0, ref_rate = 0, rate_ratio = 0;
  double tool_cpu = 0, ref_cpu = 0, cpu_ratio = 0;  // s/GiB
  double tool_s = 0, ref_s = 0, wall = 0;
  long peak_kib = -1, peak_kib_min = -1, ru_maxrss_kib = -1;
  Memory memory;  // of the run with the highest peak
  bool ok = true;
};

// Only prints; the caller decides what a failure means for the result.
void fail(const char* who, const Run& r) { std::fprintf(stderr, "trawler-bench: %s run failed: %s\n", who, r.error.c_str()); }

// Runs interleaved pairs at one size and prints a line per pair and the medians.
Summary measure(const Config& cfg, std::uint64_t size, int pairs) {
  Summary s;
  s.size = size;
  s.pairs = pairs;
  double t0 = now();
  std::printf("\n%s image, %d interleaved pair%s%s\n", size_text(size).c_str(), pairs, pairs == 1 ? "" : "s",
              cfg.null_output ? ", trawler writing to /dev/null" : "");
  std::printf("pair  first      trawler MB/s  ref MB/s  ratio   trawler CPU s/GiB  ref CPU s/GiB  ratio   "
              "unit CPU s/GiB  trawler peak KiB\n");
  // One value per successful pair in each vector, so all medians are taken over the same pairs.
  std::vector<double> tr, rr, ratio, tc, rc, cratio, ts, rs_, tu, tsys, ru, rsys;
  std::vector<long> peaks;
  for (int i = 0; i < pairs; ++i) {
    Run tool, ref;
    // Alternate which receiver goes first, so that neither always gets the
    // machine in the same state.
    if (i % 2 == 0) {
      tool = run_trawler(cfg, size, cfg.pace);
      ref = run_reference(cfg, size, cfg.pace);
    } else {
      ref = run_reference(cfg, size, cfg.pace);
      tool = run_trawler(cfg, size, cfg.pace);
    }
    if (!tool.ok) fail("trawler", tool);
    if (!ref.ok) fail("reference", ref);
    // A pair with either run failed adds nothing, so it cannot skew a ratio, but the whole
    // measurement is marked failed.
    if (!tool.ok || !ref.ok) {
      s.ok = false;
      continue;
    }
    double t = mb_per_s(size, tool.seconds), r = mb_per_s(size, ref.seconds);
    double tcpu = per_gib(tool.cpu, size), rcpu = per_gib(ref.cpu, size);
    tr.push_back(t);
    rr.push_back(r);
    // The ratio is taken within the pair, so both receivers share the machine's state at that
    // moment.
    ratio.push_back(t / r);
    tc.push_back(tcpu);
    rc.push_back(rcpu);
    cratio.push_back(tcpu / rcpu);
    ts.push_back(tool.seconds);
    tu.push_back(per_gib(tool.user, size));
    tsys.push_back(per_gib(tool.sys, size));
    ru.push_back(per_gib(ref.user, size));
    rsys.push_back(per_gib(ref.sys, size));
    rs_.push_back(ref.seconds);
    peaks.push_back(tool.peak_kib);
    // >= lets a later run with an equal peak replace the memory breakdown.
    if (tool.peak_kib >= s.memory.peak) s.memory = tool.memory;
    s.ru_maxrss_kib = std::max(s.ru_maxrss_kib, tool.ru_maxrss_kib);
    std::printf("%-4d  %-9s  %12.1f  %8.1f  %5.3f   %17.3f  %13.3f  %5.3f   %14.3f  %16ld\n", i + 1,
                i % 2 == 0 ? "trawler" : "reference", t, r, t / r, tcpu, rcpu, tcpu / rcpu,
                per_gib((tool.sender_cpu + ref.sender_cpu) / 2, size), tool.peak_kib);
    std::fflush(stdout);
  }
  // No pair succeeded, so there is nothing to take a median of.
  if (tr.empty()) {
    s.ok = false;
    return s;
  }
  s.tool_rate = median(tr);
  s.ref_rate = median(rr);
  // A median of per-pair ratios, not the ratio of the medians.
  s.rate_ratio = median(ratio);
  s.tool_cpu = median(tc);
  s.ref_cpu = median(rc);
  s.cpu_ratio = median(cratio);
  s.tool_s = median(ts);
  s.ref_s = median(rs_);
  s.peak_kib = *std::max_element(peaks.begin(), peaks.end());
  s.peak_kib_min = *std::min_element(peaks.begin(), peaks.end());
  s.wall = now() - t0;
  std::printf("median      %12.1f  %8.1f  %5.3f   %17.3f  %13.3f  %5.3f\n", s.tool_rate, s.ref_rate, s.rate_ratio,
              s.tool_cpu, s.ref_cpu, s.cpu_ratio);
  std::printf("CPU s/GiB, user + system (medians): trawler %.3f + %.3f, reference %.3f + %.3f\n", median(tu),
              median(tsys), median(ru), median(rsys));
  std::printf("trawler peak resident memory: %ld KiB (%.2f MiB; lowest run %ld KiB); after the dump it held %ld KiB "
              "private and %ld KiB of mapped files (libraries); wait4's ru_maxrss %ld KiB also counts this "
              "benchmark's memory at fork\n",
              s.peak_kib, s.peak_kib / 1024.0, s.peak_kib_min, s.memory.anon, s.memory.file, s.ru_maxrss_kib);
  std::printf("dump time (median): trawler %.2f s, reference %.2f s; this size took %s in all\n", s.tool_s, s.ref_s,
              duration_text(s.wall).c_str());
  return s;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Reports only: a MISSED target does not change the exit status. The limits are rate ratio >=
// 0.95, CPU ratio <= 1.10, peak < 4096 KiB.
void print_targets(const Summary& s) {
  std::printf("\ntargets at %s (measured, not asserted):\n", size_text(s.size).c_str());
  std::printf("  throughput: trawler/reference %.3f (median of pair ratios), target >= 0.95: %s\n", s.rate_ratio,
              verdict(s.rate_ratio >= 0.95));
  std::printf("  CPU per byte: trawler/reference %.3f (median of pair ratios), target <= 1.10: %s\n", s.cpu_ratio,
              verdict(s.cpu_ratio <= 1.10));
  std::printf("  peak resident memory: %ld KiB, target < 4096 KiB: %s\n", s.peak_kib, verdict(s.peak_kib < 4096));
}

// ------------------------------------------------------------ link model

struct Adapter {
  // rate is in bytes per second.
  const char* name;
  double rate;
};
constexpr Adapter kAdapters[] = {{"full-speed, 1 MB/s", 1e6}, {"high-speed, 8 MB/s", 8e6}};
// Latency timer settings in milliseconds; each adapter is shown with both.
constexpr double kLatencies[] = {16, 1};

// The turnaround is derived from the rate by default_turnaround_us, so each adapter gets its own.
rs::LinkModel model_of(double rate, double latency) {
  rs::LinkModel m;
  m.bytes_per_second = rate;
  m.latency_ms = latency;
  m.turnaround_us = rs::default_turnaround_us(rate);
  return m;
}

// Time the model predicts for a dump of bytes split into frames of up to kPayloadMax payload
// bytes, each kFrameSize bytes long on the wire.
double model_seconds(const rs::LinkModel& m, std::uint64_t bytes) {
  return m.dump_seconds(bytes, rs::kPayloadMax, rs::kFrameSize);
}

// First a table of the model alone for both disc sizes, then, for the same four adapter and
// latency pairs, one paced trawler dump and one paced reference dump each.
bool run_model(Config cfg) {
  std::printf("Expected dump times on real adapters (link model: per frame, %zu bytes at the chip's rate,\n"
              "the latency timer's wait for the last partly filled packet, and the acknowledgement's\n"
              "turnaround; turnaround 1 ms at full speed, 250 us at high speed)\n\n",
              rs::kFrameSize);
  std::printf("| adapter | latency timer | MB/s | 4.7 GB disc | 8.5 GB disc |\n|---|---|---|---|---|\n");
  for (const Adapter& a : kAdapters)
    for (double lat : kLatencies) {
      rs::LinkModel m = model_of(a.rate, lat);
      // The MB/s column comes from the 4.7 GB time; per byte, both disc sizes share the same rate.
      double t5 = model_seconds(m, kDvd5), t9 = model_seconds(m, kDvd9);
      std::printf("| %s | %g ms | %.2f | %s | %s |\n", a.name, lat, kDvd5 / 1e6 / t5, duration_text(t5).c_str(),
                  duration_text(t9).c_str());
    }

  // A small image by default, since each paced dump runs at the adapter's modeled rate.
  const std::uint64_t size = cfg.size_given ? cfg.size : 4 * kMiB;
  std::printf("\nChecked against the simulated unit paced by the same model, %s image, one dump each:\n\n",
              size_text(size).c_str());
  std::printf("| adapter | latency timer | model s | trawler s | reference s | trawler/model |\n"
              "|---|---|---|---|---|---|\n");
  bool ok = true;
  for (const Adapter& a : kAdapters)
    for (double lat : kLatencies) {
      rs::LinkModel m = model_of(a.rate, lat);
      Run tool = run_trawler(cfg, size, m);
      Run ref = run_reference(cfg, size, m);
      if (!tool.ok) fail("trawler", tool);
      if (!ref.ok) fail("reference", ref);
      ok = ok && tool.ok && ref.ok;
      // trawler/model above 1 means trawler took longer than the model predicts for that link.
      double predicted = model_seconds(m, size);
      std::printf("| %s | %g ms | %.3f | %.3f | %.3f | %.3f |\n", a.name, lat, predicted, tool.seconds, ref.seconds,
                  tool.seconds / predicted);
      std::fflush(stdout);
    }
  return ok;
}

// Where trawler's time and CPU go beyond the reference receiver's: the same
// link with trawler's steps added to the reference one at a time, in rounds
// whose order rotates.
bool run_explain(const Config& cfg) {
  // One receiver setup. rate and cpu hold the figures of each round; the ratios compare with that
  // round's plain reference run.
  struct Variant {
    const char* name;
    bool trawler, null_output;
    std::vector<std::string> extra;
    std::vector<double> rate, cpu, rate_ratio, cpu_ratio;  // ratios: to the same round's reference
  };
  std::vector<Variant> v = {
      {"reference", false, false, {}, {}, {}, {}, {}},
      {"reference + progress line", false, false, {"--progress"}, {}, {}, {}, {}},
      {"reference + file append", false, false, {"--append", "FILE"}, {}, {}, {}, {}},
      {"reference + append + progress", false, false, {"--append", "FILE", "--progress"}, {}, {}, {}, {}},
      {"trawler to /dev/null", true, true, {}, {}, {}, {}, {}},
      {"trawler", true, false, {}, {}, {}, {}, {}},
  };
  std::printf("\nwhere the time goes: %s image, %d rounds of %zu receivers, order rotating\n",
              size_text(cfg.size).c_str(), cfg.pairs, v.size());
  bool ok = true;
  for (int round = 0; round < cfg.pairs; ++round) {
    std::vector<Run> runs(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
      // Round r starts at variant r: round 0 runs 0..5, round 1 runs 1..5 then 0, so every variant
      // takes each position in turn.
      std::size_t i = (k + static_cast<std::size_t>(round)) % v.size();
      runs[i] = v[i].trawler ? run_trawler(cfg, cfg.size, cfg.pace, v[i].null_output)
                             : run_reference(cfg, cfg.size, cfg.pace, v[i].extra);
      if (!runs[i].ok) fail(v[i].name, runs[i]);
    }
    // Without this round's reference there is nothing to compare with, so the whole round is
    // dropped.
    if (!runs[0].ok) {
      ok = false;
      continue;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!runs[i].ok) {
        ok = false;
        continue;
      }
      v[i].rate.push_back(mb_per_s(cfg.size, runs[i].seconds));
      v[i].cpu.push_back(per_gib(runs[i].cpu, cfg.size));
      // Reference time over variant time equals variant rate over reference rate; below 1 means
      // the variant is slower.
      v[i].rate_ratio.push_back(runs[0].seconds / runs[i].seconds);
      v[i].cpu_ratio.push_back(runs[i].cpu / runs[0].cpu);
    }
  }
  std::printf("medians; 'vs ref' is the median of each round's ratio to that round's reference\n");
  std::printf("receiver                        MB/s  vs ref   CPU s/GiB  vs ref\n");
  for (const Variant& x : v)
    std::printf("%-30s %6.1f  %6.3f  %10.3f  %6.3f\n", x.name, median(x.rate), median(x.rate_ratio), median(x.cpu),
                median(x.cpu_ratio));
  return ok;
}

// Requires cfg.pace; main calls this only when --pace was given.
bool run_paced(const Config& cfg) {
  const rs::LinkModel& m = *cfg.pace;
  double predicted = model_seconds(m, cfg.size);
  std::printf("paced link: %s; the model expects %.3f s (%.2f MB/s) for %s\n", rs::describe(m).c_str(), predicted,
              mb_per_s(cfg.size, predicted), size_text(cfg.size).c_str());
  Summary s = measure(cfg, cfg.size, cfg.pairs);
  // Median trawler time over the model's prediction for the same link and size.
  if (s.ok) std::printf("trawler/model time: %.3f\n", s.tool_s / predicted);
  return s.ok;
}

// ------------------------------------------------------------ options

std::string beside_me(const char* name) {
  // The directory of the running executable. If /proc/self/exe can't be read, the bare name is
  // returned and the access() check in parse_args then looks it up relative to the current
  // directory.
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path() / name).string();
}

// Exit status 2 for any command-line error.
int usage_error(const std::string& msg) {
  std::fprintf(stderr, "trawler-bench: %s\nTry 'trawler-bench --help'.\n", msg.c_str());
  return 2;
}

// Returns -1 when main should go on, 0 after --help, and 2 on any error, so main runs only on a
// negative result.
int parse_args(int argc, char** argv, Config& cfg) {
  // Long-option codes start at 256 so they never collide with the short option 'h'.
  enum { kSize = 256, kPairs, kSizes, kSmoke, kModel, kPace, kNull, kTrawler, kReference, kDir, kCpus, kExplain };
  static const option kOptions[] = {
      {"size", required_argument, nullptr, kSize},       {"pairs", required_argument, nullptr, kPairs},
      {"sizes", no_argument, nullptr, kSizes},           {"smoke", no_argument, nullptr, kSmoke},
      {"model", no_argument, nullptr, kModel},           {"pace", required_argument, nullptr, kPace},
      {"null-output", no_argument, nullptr, kNull},      {"trawler", required_argument, nullptr, kTrawler},
      {"reference", required_argument, nullptr, kReference}, {"dir", required_argument, nullptr, kDir},
      {"cpus", required_argument, nullptr, kCpus},       {"explain", no_argument, nullptr, kExplain},
      {"help", no_argument, nullptr, 'h'},               {nullptr, 0, nullptr, 0},
  };
  // Suppresses getopt's own messages; unknown options and missing values reach the default case
  // instead.
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
    try {
      switch (c) {
        case kSize:
          cfg.size = rs::parse_size(optarg);
          cfg.size_given = true;
          // The 4G limit is checked after parsing, so "4G" passes and anything larger is refused.
          if (cfg.size == 0 || cfg.size > 4 * kGiB) return usage_error("--size must be 1 byte to 4G");
          break;
        case kPairs: {
          std::uint64_t n = rs::parse_size(optarg);
          // Parsed by parse_size like a size, then limited to 1..100.
          if (n == 0 || n > 100) return usage_error("--pairs must be 1..100");
          cfg.pairs = static_cast<int>(n);
          break;
        }
        case kSizes: cfg.sizes = true; break;
        case kSmoke: cfg.smoke = true; break;
        case kExplain: cfg.explain = true; break;
        case kModel: cfg.model = true; break;
        case kPace: cfg.pace = rs::parse_link_model(optarg); break;
        case kNull: cfg.null_output = true; break;
        case kTrawler: cfg.trawler = optarg; break;
        case kReference: cfg.reference = optarg; break;
        case kDir: cfg.dir = optarg; break;
        case kCpus: {
          g_cpus_given = true;
          std::string text = optarg;
          // "free" turns off binding for both and overrides the default from last_allowed_cpu.
          if (text == "free") {
            g_unit_cpu = g_receiver_cpu = -1;
            break;
          }
          std::size_t comma = text.find(',');
          // "2,5" puts the unit on CPU 2 and the receiver on CPU 5; "3" puts both on CPU 3.
          g_unit_cpu = static_cast<int>(rs::parse_size(text.substr(0, comma)));
          g_receiver_cpu = comma == std::string::npos ? g_unit_cpu : static_cast<int>(rs::parse_size(text.substr(comma + 1)));
          if (g_unit_cpu >= CPU_SETSIZE || g_receiver_cpu >= CPU_SETSIZE) return usage_error("--cpus: no such CPU");
          break;
        }
        case 'h': std::fputs(kUsage, stdout); return 0;
        // optind already points past the offending word, so argv[optind - 1] names it.
        default: return usage_error(std::string("unknown option or missing value: ") + argv[optind - 1]);
      }
    } catch (const std::invalid_argument& e) {
      // Any std::invalid_argument from the parsers becomes a usage error rather than an abort.
      return usage_error(e.what());
    }
  }
  if (optind < argc) return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  // The bools and has_value() add up as integers, so any two of these modes together exceed 1.
  if (cfg.sizes + cfg.smoke + cfg.model + cfg.explain + cfg.pace.has_value() > 1)
    return usage_error("--sizes, --smoke, --model, --explain and --pace exclude each other");
  // Defaults are set only after every option has been seen, so --cpus takes effect wherever it
  // stands on the command line.
  if (!g_cpus_given) g_unit_cpu = g_receiver_cpu = last_allowed_cpu();
  if (cfg.trawler.empty()) cfg.trawler = beside_me("trawler");
  if (cfg.reference.empty()) cfg.reference = beside_me("reference-receiver");
  if (cfg.dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    cfg.dir = t && *t ? t : "/tmp";
  }
  // Both binaries must be executable before any dump starts, because spawn's execve would fail
  // only inside the child.
  for (const std::string* p : {&cfg.trawler, &cfg.reference})
    if (::access(p->c_str(), X_OK) != 0) return usage_error("cannot run " + *p);
  return -1;
}

}  // namespace

// Exit status 0 when every dump passed its checks, 1 when any failed or an exception escaped, 2
// for usage errors.
int main(int argc, char** argv) {
  Config cfg;
  int rc = parse_args(argc, argv, cfg);
  // parse_args gave 0 (help shown) or 2 (usage error).
  if (rc >= 0) return rc;
  ::signal(SIGPIPE, SIG_IGN);
  // Sleeps of the paced link end when asked, not up to 50 us later.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  try {
    std::printf("trawler-bench: trawler %s, reference %s, output in %s; %s\n", cfg.trawler.c_str(),
                cfg.reference.c_str(), cfg.null_output ? "/dev/null" : cfg.dir.c_str(), cpus_text().c_str());
    // Smoke mode: one unpaced pair on a small image and one paced 1 MiB trawler dump. The timing
    // figures are printed but only dump success decides the exit status.
    if (cfg.smoke) {
      cfg.size = cfg.size_given ? cfg.size : 4 * kMiB;
      Summary s = measure(cfg, cfg.size, 1);
      // One paced dump through the link model, end to end.
      rs::LinkModel m = model_of(8e6, 1);
      Run paced = run_trawler(cfg, kMiB, m);
      if (!paced.ok) fail("paced trawler", paced);
      else
        std::printf("paced dump (%s), 1 MiB: %.3f s, model %.3f s\n", rs::describe(m).c_str(), paced.seconds,
                    model_seconds(m, kMiB));
      bool ok = s.ok && paced.ok;
      std::printf("smoke: %s\n", ok ? "every dump complete and every file equal to the image" : "FAILED");
      return ok ? 0 : 1;
    }
    if (cfg.model) return run_model(cfg) ? 0 : 1;
    if (cfg.explain) return run_explain(cfg) ? 0 : 1;
    if (cfg.pace) return run_paced(cfg) ? 0 : 1;
    if (!cfg.sizes) {
      Summary s = measure(cfg, cfg.size, cfg.pairs);
      if (s.ok) print_targets(s);
      return s.ok ? 0 : 1;
    }

    std::vector<Summary> all;
    double t0 = now();
    // The same pairs at three fixed sizes, so both per-GiB time and peak memory can be compared
    // across a 64-fold range.
    for (std::uint64_t size : {64 * kMiB, 512 * kMiB, 4 * kGiB}) {
      // The 4 GiB dumps are long; fewer pairs keep the whole run reasonable.
      int pairs = size >= 4 * kGiB ? std::min(cfg.pairs, 3) : cfg.pairs;
      all.push_back(measure(cfg, size, pairs));
    }
    std::printf("\nhow time and peak memory grow (medians):\n");
    std::printf("size      pairs  trawler s  trawler s/GiB  ref s/GiB  trawler CPU s/GiB  trawler peak KiB\n");
    bool ok = true;
    for (const Summary& s : all) {
      ok = ok && s.ok;
      double gib = static_cast<double>(s.size) / kGiB;
      std::printf("%-8s  %5d  %9.2f  %13.3f  %9.3f  %17.3f  %16ld\n", size_text(s.size).c_str(), s.pairs, s.tool_s,
                  s.tool_s / gib, s.ref_s / gib, s.tool_cpu, s.peak_kib);
    }
    // Compares the smallest and largest sizes, so both must have succeeded. A growth of more than
    // 256 KiB either way counts as MISSED.
    if (all.front().ok && all.back().ok) {
      long growth = all.back().peak_kib - all.front().peak_kib;
      std::printf("peak memory from 64 MiB to 4 GiB: %+ld KiB (target: flat within 256 KiB: %s)\n", growth,
                  verdict(std::labs(growth) <= 256));
      // Seconds per GiB at one size; the printed ratio of largest to smallest is 1 when the time
      // grows in step with the size.
      auto s_per_gib = [](const Summary& s) { return s.tool_s / (static_cast<double>(s.size) / kGiB); };
      std::printf("trawler's time per GiB from 64 MiB to 4 GiB: x%.3f\n", s_per_gib(all.back()) / s_per_gib(all.front()));
      for (const Summary& s : all) print_targets(s);
    }
    // Measured from the start of the first size, so it also counts the reports in between.
    std::printf("\nthe whole run took %s\n", duration_text(now() - t0).c_str());
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trawler-bench: %s\n", e.what());
    return 1;
  }
}
