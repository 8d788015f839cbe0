// What the benchmark's files share: its settings, one run's figures, and
// the functions that run dumps, report them and read the options.
#pragma once

#include "link_model.h"
#include "remote_sim.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace bench {

namespace rs = remote_sim;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// Single- and dual-layer DVD capacities (2,295,104 and 4,171,712 sectors of 2048 bytes).
constexpr std::uint64_t kDvd5 = 4700372992ull;
constexpr std::uint64_t kDvd9 = 8543666176ull;
// A dump in which no frame moves for this long has failed.
constexpr double kStallSeconds = 30;

struct Config {
    std::string trawler, reference, dir;
    std::string smaps; // where trawler's and the same-work reference's smaps go
    std::uint64_t size = 256 * kMiB;
    bool size_given = false;
    int pairs = 7;
    bool sizes = false, smoke = false, model = false, explain = false, null_output = false;
    std::optional<rs::LinkModel> pace;
};

// CPUs that the simulated unit's thread and the receiving process are bound
// to (--cpus); -1 leaves them to the scheduler.
extern int g_unit_cpu, g_receiver_cpu;
extern bool g_cpus_given;

// The resident memory of a running process's own address space, in KiB (-1
// where it cannot be read): its peak (VmHWM), and what it holds now in
// private memory (RssAnon) and in mapped files such as its libraries
// (RssFile). Unlike ru_maxrss after fork and exec, none of them includes the
// memory of the process that started it.
struct Memory {
    long peak = -1, anon = -1, file = -1;
};

struct Run {
    bool ok = false;
    std::string error;
    double seconds = 0; // from the Dump command (or the first frame) to the end frame
    double cpu = 0;     // user+system seconds of the receiving process
    double user = 0, sys = 0;
    double sender_cpu = 0;   // CPU seconds of the simulated unit's thread
    long peak_kib = -1;      // VmHWM of the receiver's own process
    Memory memory;           // trawler at the menu after the dump, the reference as it ends
    long ru_maxrss_kib = -1; // wait4's figure, for comparison
};

struct Summary {
    std::uint64_t size = 0;
    int pairs = 0;
    double tool_rate = 0, ref_rate = 0, rate_ratio = 0;
    double tool_cpu = 0, ref_cpu = 0, cpu_ratio = 0; // s/GiB
    double tool_s = 0, ref_s = 0, wall = 0;
    long peak_kib = -1, peak_kib_min = -1, ru_maxrss_kib = -1;
    Memory memory;          // of the run with the highest peak
    long ref_peak_kib = -1; // the plain reference's highest peak
    Run same_work;          // the reference doing trawler's work, once
    bool ok = true;
};

// ------------------------------------------------------------ runs (runs.cpp)

int last_allowed_cpu();
std::string cpus_text();
// Binds the calling thread (or, after fork, process) to cpu.
void bind_to(int cpu);
double now();
// One dump with the real trawler; null_output: it writes to /dev/null.
Run run_trawler(const Config &cfg, std::uint64_t size, const std::optional<rs::LinkModel> &pace,
                bool null_output = false);
// One dump with the reference receiver; extra: its options that add one of
// trawler's steps ("FILE" stands for the output file).
// The reference's options that make it do a dump's whole work as trawler
// does: append each payload, a progress line per frame, the three
// fingerprints, one sync at the end.
extern const std::vector<std::string> kSameWork;
Run run_reference(const Config &cfg, std::uint64_t size, const std::optional<rs::LinkModel> &pace,
                  const std::vector<std::string> &extra = {});

// ------------------------------------------------------------ reports (reports.cpp)

std::string size_text(std::uint64_t bytes);
std::string duration_text(double s);
const char *verdict(bool met);
void fail(const char *who, const Run &r);
// Runs interleaved pairs at one size and prints a line per pair and the medians.
Summary measure(const Config &cfg, std::uint64_t size, int pairs);
void print_targets(const Summary &s);
rs::LinkModel model_of(double rate, double latency);
double model_seconds(const rs::LinkModel &m, std::uint64_t bytes);
bool run_model(Config cfg);
bool run_explain(const Config &cfg);
bool run_paced(const Config &cfg);

// ------------------------------------------------------------ options (options.cpp)

// Fills cfg from the command line: -1 to go on, else the exit status.
int parse_args(int argc, char **argv, Config &cfg);

} // namespace bench
