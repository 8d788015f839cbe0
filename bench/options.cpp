// The benchmark's command line.
#include "bench.h"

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

#include <getopt.h>
#include <unistd.h>

namespace bench {

// Printed whole to standard output by -h or --help, after which parse_args returns 0 and main
// exits without running any dump.
const char kUsage[] =
    "Usage: trawler-bench [OPTIONS]\n"
    "\n"
    "Dumps the sample image through the simulated remote unit over a\n"
    "pseudo-terminal, alternately with the real trawler and with a minimal\n"
    "reference receiver (reads each whole frame and acknowledges it, nothing\n"
    "else), and prints both rates, both CPU times per GiB, their ratios and\n"
    "both peak resident memories. At each size one more run of the reference\n"
    "does trawler's work (appends each payload, prints a progress line, computes\n"
    "CRC32, MD5 and SHA-1 with the same libraries, syncs the file at the end),\n"
    "and its peak memory is printed beside trawler's. Every file written is\n"
    "compared with the image and deleted.\n"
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
    "                      file append; then all of trawler's work: append,\n"
    "                      progress, fingerprints, sync), and trawler writing\n"
    "                      to /dev/null\n"
    "  --null-output       trawler writes to /dev/null (to tell the file's cost\n"
    "                      from the rest; nothing is compared)\n"
    "  --trawler PATH      the trawler binary (default: next to this program)\n"
    "  --reference PATH    the reference receiver (default: next to this program)\n"
    "  --dir DIR           where trawler's output goes (default $TMPDIR or /tmp)\n"
    "  --smaps DIR         after each dump write /proc/PID/smaps of trawler and of\n"
    "                      the reference doing the same work to DIR\n"
    "                      (trawler.smaps, reference.smaps: the last run's)\n"
    "  -h, --help          show this text\n"
    "\n"
    "Rates are in MB/s (10^6 bytes per second) of image bytes; CPU times are the\n"
    "user+system time of the receiving process itself (wait4); peak memory is\n"
    "VmHWM of the receiver's own process: trawler's read at the menu after the\n"
    "dump, the reference's read by itself after the dump.\n";

// ------------------------------------------------------------ options

std::string beside_me(const char *name)
{
    // Resolves this program's own path through /proc/self/exe, so the default binaries are found
    // beside it whatever the current directory; for example /opt/b/trawler-bench gives
    // /opt/b/trawler.
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the bare name is returned, which the access check in parse_args
    // then resolves against the current directory.
    if (ec)
        return name;
    return (self.parent_path() / name).string();
}

int usage_error(const std::string &msg)
{
    // Returns 2, the exit status main passes on for every command-line error.
    std::fprintf(stderr, "trawler-bench: %s\nTry 'trawler-bench --help'.\n", msg.c_str());
    return 2;
}

int parse_args(int argc, char **argv, Config &cfg)
{
    // Long-option codes start at 256 so they cannot collide with 'h' or with the '?' that
    // getopt_long returns for an unknown option or a missing value, which falls to the default
    // case.
    enum {
        kSize = 256,
        kPairs,
        kSizes,
        kSmoke,
        kModel,
        kPace,
        kNull,
        kTrawler,
        kReference,
        kDir,
        kCpus,
        kExplain,
        kSmaps
    };
    static const option kOptions[] = {
        {"size", required_argument, nullptr, kSize},
        {"pairs", required_argument, nullptr, kPairs},
        {"sizes", no_argument, nullptr, kSizes},
        {"smoke", no_argument, nullptr, kSmoke},
        {"model", no_argument, nullptr, kModel},
        {"pace", required_argument, nullptr, kPace},
        {"null-output", no_argument, nullptr, kNull},
        {"trawler", required_argument, nullptr, kTrawler},
        {"reference", required_argument, nullptr, kReference},
        {"dir", required_argument, nullptr, kDir},
        {"cpus", required_argument, nullptr, kCpus},
        {"explain", no_argument, nullptr, kExplain},
        {"smaps", required_argument, nullptr, kSmaps},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt_long's own messages; every error is reported once, through usage_error.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1) {
        // std::invalid_argument thrown while parsing a value is caught below and turned into a
        // usage error with status 2.
        try {
            switch (c) {
            case kSize:
                cfg.size = rs::parse_size(optarg);
                cfg.size_given = true;
                // The bounds are inclusive: 4G, that is 4 * kGiB bytes, is accepted, and one byte
                // more is not.
                if (cfg.size == 0 || cfg.size > 4 * kGiB)
                    return usage_error("--size must be 1 byte to 4G");
                break;
            case kPairs: {
                // Read with the size parser, so a suffixed count such as 1K comes out far above
                // 100 and is rejected.
                std::uint64_t n = rs::parse_size(optarg);
                if (n == 0 || n > 100)
                    return usage_error("--pairs must be 1..100");
                cfg.pairs = static_cast<int>(n);
                break;
            }
            case kSizes: cfg.sizes = true; break;
            case kSmoke: cfg.smoke = true; break;
            case kExplain: cfg.explain = true; break;
            case kModel: cfg.model = true; break;
            // A later --pace replaces an earlier one; having a value is also what counts --pace as
            // a mode in the exclusion check below.
            case kPace: cfg.pace = rs::parse_link_model(optarg); break;
            case kNull: cfg.null_output = true; break;
            case kTrawler: cfg.trawler = optarg; break;
            case kReference: cfg.reference = optarg; break;
            case kDir: cfg.dir = optarg; break;
            case kSmaps: cfg.smaps = optarg; break;
            case kCpus: {
                // Set even for "free", so the default binding to the last allowed CPU is not
                // applied afterwards.
                g_cpus_given = true;
                std::string text = optarg;
                if (text == "free") {
                    g_unit_cpu = g_receiver_cpu = -1;
                    break;
                }
                // Without a comma, substr(0, npos) takes the whole text and both threads get that
                // CPU: "3" gives 3 and 3, "2,5" gives unit 2 and receiver 5.
                std::size_t comma = text.find(',');
                g_unit_cpu = static_cast<int>(rs::parse_size(text.substr(0, comma)));
                g_receiver_cpu = comma == std::string::npos
                                     ? g_unit_cpu
                                     : static_cast<int>(rs::parse_size(text.substr(comma + 1)));
                // A CPU number at or beyond CPU_SETSIZE cannot be placed in a cpu_set_t, so it is
                // refused here rather than when binding.
                if (g_unit_cpu >= CPU_SETSIZE || g_receiver_cpu >= CPU_SETSIZE)
                    return usage_error("--cpus: no such CPU");
                break;
            }
            case 'h': std::fputs(kUsage, stdout); return 0;
            default:
                // argv[optind - 1] is the word getopt_long just consumed, so the message names the
                // offending option.
                return usage_error(std::string("unknown option or missing value: ") +
                                   argv[optind - 1]);
            }
        } catch (const std::invalid_argument &e) {
            return usage_error(e.what());
        }
    }
    // getopt_long moves non-options behind the options, so any word left from optind on is a stray
    // argument, wherever it stood.
    if (optind < argc)
        return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
    // The flags are summed as integers: --smoke with --model gives 2 and is refused.
    // --null-output, --cpus and --smaps combine with any mode.
    if (cfg.sizes + cfg.smoke + cfg.model + cfg.explain + cfg.pace.has_value() > 1)
        return usage_error("--sizes, --smoke, --model, --explain and --pace exclude each other");
    // Both the unit and the receiver default to the same last CPU this process may use.
    if (!g_cpus_given)
        g_unit_cpu = g_receiver_cpu = last_allowed_cpu();
    if (cfg.trawler.empty())
        cfg.trawler = beside_me("trawler");
    if (cfg.reference.empty())
        cfg.reference = beside_me("reference-receiver");
    if (cfg.dir.empty()) {
        // An empty TMPDIR is treated like an unset one.
        const char *t = std::getenv("TMPDIR");
        cfg.dir = t && *t ? t : "/tmp";
    }
    // Both binaries are checked before any dump, so a wrong path fails at once with status 2
    // rather than part way through a run.
    for (const std::string *p : {&cfg.trawler, &cfg.reference})
        if (::access(p->c_str(), X_OK) != 0)
            return usage_error("cannot run " + *p);
    // -1 is the only result that tells main to carry on and run the benchmark.
    return -1;
}

} // namespace bench
