// One dump at a time: the simulated unit on a thread, the receiver as a child
// process, their times, CPU and memory, and the file compared with the image.
#include "bench.h"
#include "child.h"
#include "temp_dir.h"
#include "unit.h"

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
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// CPUs that the simulated unit's thread and the receiving process are bound
// to (--cpus); -1 leaves them to the scheduler. Left alone, the scheduler puts
// the two either on one CPU (the receiver then reads a frame in a few large
// pieces) or on two (it reads many small ones, at several times the CPU time
// per byte and a fraction of the rate), and changes its mind between runs, so
// that pairs differ by factors. By default both go on one CPU.
int g_unit_cpu = -1, g_receiver_cpu = -1;
bool g_cpus_given = false;

// The last CPU this process may run on.
int last_allowed_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return -1;
}

std::string cpus_text()
{
    if (g_unit_cpu < 0)
        return "unit and receiver left to the scheduler";
    if (g_unit_cpu == g_receiver_cpu)
        return "unit and receiver on CPU " + std::to_string(g_unit_cpu);
    return "unit on CPU " + std::to_string(g_unit_cpu) + ", receiver on CPU " +
           std::to_string(g_receiver_cpu);
}

// Binds the calling thread (or, after fork, process) to cpu.
void bind_to(int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double seconds(const timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

double thread_cpu()
{
    rusage ru{};
    ::getrusage(RUSAGE_THREAD, &ru);
    return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// ------------------------------------------------------------ child processes

// The receiver as the kit starts it: bound to its CPU, its output read 50
// times a second rather than once a frame, with room in the pipe for every
// progress line printed in between.
kit::Options receiver(std::vector<std::string> args, const std::string &port)
{
    kit::Options o;
    o.program = args.front();
    o.args.assign(args.begin() + 1, args.end());
    if (port.empty())
        o.unset_env = {"TRAWLER_PORT"};
    else
        o.env = {{"TRAWLER_PORT", port}};
    o.cpu = g_receiver_cpu;
    o.pipe_size = 1 << 20;
    o.watchdog_ms = 0; // a large image on a slow disk may take minutes
    o.read_every_ms = 20;
    return o;
}

Memory memory_of(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    Memory m;
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        std::sscanf(line, "VmHWM: %ld kB", &m.peak);
        std::sscanf(line, "RssAnon: %ld kB", &m.anon);
        std::sscanf(line, "RssFile: %ld kB", &m.file);
    }
    std::fclose(f);
    return m;
}

// Copies /proc/PID/smaps to path; false where it cannot.
bool copy_smaps(pid_t pid, const std::string &path)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps", std::ios::binary);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in && out;
}

// ------------------------------------------------------------ one dump

// Compares the file at path with the sample image of size bytes.
std::string compare_with_sample(const std::string &path, std::uint64_t size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open " + path + ": " + std::strerror(errno);
    std::vector<std::uint8_t> got(4 * kMiB), want(4 * kMiB);
    std::uint64_t at = 0;
    std::string problem;
    for (;;) {
        ssize_t r = ::read(fd, got.data(), got.size());
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            problem = std::string("cannot read the output: ") + std::strerror(errno);
            break;
        }
        if (r == 0) {
            if (at != size)
                problem = "the output has " + std::to_string(at) + " bytes, expected " +
                          std::to_string(size);
            break;
        }
        std::size_t n = static_cast<std::size_t>(r);
        if (at + n > size) {
            problem = "the output is longer than the image (" + std::to_string(size) + " bytes)";
            break;
        }
        rs::fill_sample(1, at, want.data(), n);
        if (std::memcmp(got.data(), want.data(), n) != 0) {
            std::size_t i = 0;
            while (got[i] == want[i])
                ++i;
            problem = "the output differs from the image at offset " + std::to_string(at + i);
            break;
        }
        at += n;
    }
    ::close(fd);
    return problem;
}

// The kit's simulated unit serving the sample image, bound to its CPU,
// timing the dump between the Dump command (or the start of the dump) and
// the end frame.
class Unit {
public:
    Unit(std::uint64_t size, const std::optional<rs::LinkModel> &pace) : image_(size)
    {
        if (pace)
            link_ = *pace;
        unit_.options.image = &image_;
        unit_.options.dump.link = pace ? &link_ : nullptr;
        unit_.stats.record_wire = false;
        unit_.hooks.on_command = [this](std::uint8_t cmd) {
            if (cmd == rs::kCmdDump)
                start_ = now();
        };
        unit_.hooks.on_ack = [this](std::uint64_t, std::uint8_t, std::uint64_t) {
            last_move_ = now();
        };
        unit_.hooks.on_dump_end = [this](const rs::DumpResult &r) {
            end_ = now();
            complete_ = r.end == rs::DumpEnd::kComplete;
        };
        unit_.on_thread_end = [this] { cpu_ = thread_cpu() - cpu0_; };
    }

    const std::string &port() const { return unit_.port(); }

    // Answers commands like the console program, the Dump command with a dump.
    void serve()
    {
        last_move_ = now();
        unit_.on_thread_start = [this] {
            bind_to(g_unit_cpu);
            cpu0_ = thread_cpu();
        };
        unit_.start();
    }
    // Sends the dump at once, without a command.
    void dump()
    {
        last_move_ = now();
        unit_.on_thread_start = [this] {
            bind_to(g_unit_cpu);
            cpu0_ = thread_cpu();
            start_ = now();
        };
        unit_.start_dump();
    }
    void stop() { unit_.stop(); }
    bool stalled() const { return now() - last_move_ > kStallSeconds; }
    bool complete() const { return complete_; }
    double seconds() const { return end_ - start_; }
    double cpu() const { return cpu_; }
    const rs::Stats &stats() const { return unit_.stats; }

private:
    rs::SampleImage image_;
    rs::LinkModel link_;
    std::atomic<double> start_{0}, end_{0}, last_move_{0};
    std::atomic<bool> complete_{false};
    double cpu0_ = 0, cpu_ = 0;
    kit::Unit unit_; // last: its thread ends before the members it uses go
};

// Waits for the child's end and fills in its CPU time.
void reap(kit::Child &c, Run &run, const char *name)
{
    const int status = c.wait_exit(24 * 3600 * 1000);
    const rusage &ru = c.usage();
    run.user = seconds(ru.ru_utime);
    run.sys = seconds(ru.ru_stime);
    run.cpu = run.user + run.sys;
    run.ru_maxrss_kib = ru.ru_maxrss;
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        run.ok = false;
        if (run.error.empty())
            run.error = std::string(name) + " ended: " + kit::describe_status(status);
    }
}

Run run_trawler(const Config &cfg, std::uint64_t size, const std::optional<rs::LinkModel> &pace,
                bool null_output)
{
    Run run;
    kit::TempDir dir("trawler-bench", cfg.dir);
    null_output = null_output || cfg.null_output;
    const std::string out = null_output ? "/dev/null" : dir / "dump.bin";
    Unit unit(size, pace);
    unit.serve();
    kit::Child c(receiver({cfg.trawler, out}, unit.port()));
    auto send = [&](const char *keys) {
        try {
            c.send_keys(keys);
        } catch (const std::exception &) {
            run.error = "cannot send keys to trawler";
        }
    };
    send("4");

    bool quit_sent = false;
    std::size_t looked_at = 0;
    while (!c.out().wait_end(20)) { // looks at the output 50 times a second, not once a frame
        if (quit_sent)
            continue;
        const std::string text = c.out().text(looked_at);
        std::size_t done = text.rfind(">> Dumping done!\n");
        if (done != std::string::npos && text.find("ESC -> Exit!\n", done) != std::string::npos) {
            // Back at the menu, waiting for a key: its peak is final.
            run.memory = memory_of(c.pid());
            run.peak_kib = run.memory.peak;
            if (!cfg.smaps.empty() && !copy_smaps(c.pid(), cfg.smaps + "/trawler.smaps"))
                run.error = "cannot copy trawler's smaps to " + cfg.smaps;
            send("\x1b");
            c.close_keys();
            quit_sent = true;
        } else if (unit.stalled()) {
            run.error = "the dump stalled; killed trawler";
            ::kill(c.pid(), SIGKILL);
            c.close_keys();
            quit_sent = true;
        } else if (done == std::string::npos) {
            // Lines already looked at are not read again; a line cut in two is.
            std::size_t last_line = text.rfind('\n');
            if (last_line != std::string::npos)
                looked_at += last_line + 1;
        }
    }
    c.close_keys();
    run.ok = true;
    reap(c, run, "trawler");
    const std::string all = c.out().text(), err = c.err().text();
    const bool errors =
        all.find("Error") != std::string::npos || all.find("Checkbyte") != std::string::npos;
    unit.stop();
    run.seconds = unit.seconds();
    run.sender_cpu = unit.cpu();
    if (run.ok && !run.error.empty())
        run.ok = false;
    if (run.ok && !unit.complete()) {
        run.ok = false;
        run.error = "the dump did not complete";
    }
    if (run.ok && errors) {
        run.ok = false;
        run.error = "trawler reported an error";
    }
    if (run.ok && unit.stats().acks_retry) {
        run.ok = false;
        run.error = "trawler rejected " + std::to_string(unit.stats().acks_retry) + " frames";
    }
    if (!run.ok && !err.empty())
        run.error += "\ntrawler said: " + err;
    if (run.ok && !null_output) {
        std::string problem = compare_with_sample(out, size);
        if (!problem.empty()) {
            run.ok = false;
            run.error = problem;
        }
    }
    return run;
}

const std::vector<std::string> kSameWork = {"--append", "FILE", "--progress", "--fingerprints",
                                            "--sync"};

// extra: options of the reference receiver that add one of trawler's steps.
Run run_reference(const Config &cfg, std::uint64_t size, const std::optional<rs::LinkModel> &pace,
                  const std::vector<std::string> &extra)
{
    Run run;
    kit::TempDir dir("trawler-bench", cfg.dir);
    Unit unit(size, pace);
    std::vector<std::string> args = {cfg.reference, unit.port()};
    const std::string file = dir / "dump.bin";
    bool appends = false;
    for (const std::string &e : extra) {
        appends = appends || e == "FILE";
        args.push_back(e == "FILE" ? file : e);
    }
    if (!cfg.smaps.empty() && extra == kSameWork) {
        args.push_back("--smaps");
        args.push_back(cfg.smaps + "/reference.smaps");
    }
    kit::Options o = receiver(args, "");
    o.keys = kit::Keys::Null;
    kit::Child c(o);
    // The dump starts once the receiver has its port open.
    if (!c.out().wait_for("ready\n", 1, 10000)) {
        ::kill(c.pid(), SIGKILL);
        run.error = "the reference receiver did not start";
    } else {
        unit.dump();
    }
    bool killed = false;
    while (!c.out().wait_end(20)) {
        if (!killed && unit.stalled()) {
            run.error = "the dump stalled; killed the reference receiver";
            ::kill(c.pid(), SIGKILL);
            killed = true;
        }
    }
    run.ok = true;
    reap(c, run, "the reference receiver");
    const std::string out = c.out().text(), err = c.err().text();
    unit.stop();
    run.seconds = unit.seconds();
    run.sender_cpu = unit.cpu();
    if (run.ok && !run.error.empty())
        run.ok = false;
    const std::uint64_t frames = (size + rs::kPayloadMax - 1) / rs::kPayloadMax;
    const std::string expect =
        "frames " + std::to_string(frames) + " payload " + std::to_string(size) + "\n";
    if (run.ok && (!unit.complete() || out.find(expect) == std::string::npos)) {
        run.ok = false;
        run.error = "the reference receiver did not get the whole dump";
    }
    // Its own memory after the dump, the last thing it prints.
    const std::size_t m = out.rfind("memory peak ");
    if (m != std::string::npos)
        std::sscanf(out.c_str() + m, "memory peak %ld anon %ld file %ld", &run.memory.peak,
                    &run.memory.anon, &run.memory.file);
    run.peak_kib = run.memory.peak;
    if (run.ok && appends) {
        std::string problem = compare_with_sample(file, size);
        if (!problem.empty()) {
            run.ok = false;
            run.error = problem;
        }
    }
    if (!run.ok && !err.empty())
        run.error += "\nreference receiver said: " + err;
    return run;
}

} // namespace bench
