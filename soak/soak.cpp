// trawler-soak: many dumps of random sizes from the simulated remote unit to
// the real trawler binary, each with random faults on the link and on the
// output file, seeded and repeatable. After each dump the output file is
// compared with the image: equal when the dump reached its end frame, else
// exactly the payloads acknowledged (a whole-frame prefix of the image). At
// every 0xF0 the file must already hold the payload it acknowledges.
//
//   trawler-soak --trawler PATH [--seed N] [--dumps N | --minutes M] [--jobs N]
//                [--first K] [--max-size BYTES] [--no-slow] [--verbose]
//
// Dump k's plan depends only on the seed and k, so `--first k --dumps 1`
// repeats it. Exits 1 on any mismatch or misbehaviour, 2 on a usage error.
#include "child.h"
#include "remote_sim.h"
#include "temp_dir.h"
#include "texts.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace rs = remote_sim;
using kit::Child;

namespace {

using kit::kMenu;
// Text the tool prints when a dump ends; back_at_menu waits for it first and then for the menu
// after it, so that a menu printed before this dump is not taken as its end.
const std::string kDone = "\n>> Dumping done!\n";
// Used as the timeout for waiting on a command byte, on the menu, on the closing line and on the
// tool's exit.
const int kWaitMs = 60000; // longest a dump may take: a silence is 10 s

// Filled by parse and shared by reference, read-only, by every worker thread.
struct Config {
    std::string trawler;
    uint64_t seed = 1;
    // parse requires a positive dumps or a positive minutes; when both are given, whichever runs
    // out first ends the soak.
    uint64_t dumps = 0; // 0: until the time is up
    double minutes = 0;
    unsigned jobs = 2;
    uint64_t first = 0;
    // 4 << 20 is 4194304 bytes, the largest size a dump drawn from the widest band can have.
    uint64_t max_size = 4u << 20;
    bool slow = true; // silences and cut-short frames (10 s each)
    bool verbose = false;
};

// ---------------------------------------------------------------- plans

struct Rng {
    uint64_t s;
    // Each call adds a fixed step to the state and mixes the sum with shifts and multiplies, so
    // the whole sequence follows from the starting state alone; this is what lets a plan be
    // repeated from the seed and its index.
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 for n of 0, which make_plan relies on when a dump has no frames.
    uint64_t below(uint64_t n) { return n ? next() % n : 0; }
};

enum class FileFault { None, FolderMissing, SizeLimit };

// Everything make_plan decides for one dump; Worker::run and the checks read it but never change
// it.
struct Plan {
    uint64_t index = 0;
    uint64_t size = 0;
    uint64_t image_seed = 0;
    uint32_t payload = rs::kPayloadMax;
    std::vector<rs::Fault> faults;
    FileFault file = FileFault::None;
    uint64_t limit = 0;         // SizeLimit: the file may grow to this many bytes
    uint64_t file_frame = 0;    // the first frame the file fault refuses
    uint32_t recover_after = 0; // rejections of that frame or later before it is mended

    // Ceiling division over the data frames, not counting the end frame: size 1000 with payload
    // 256 gives (1000 + 255) / 256 = 4 frames, and size 0 gives 0.
    uint64_t frames() const { return (size + payload - 1) / payload; }
};

// Indexed by the kind numbers in make_plan's table; main looks counts up by these strings, so they
// have to match the names count_planned and check_output use as keys.
const char *kFaultKinds[] = {"bad-a", "bad-b",  "oversize",       "stray",      "silence",
                             "cut",   "hangup", "folder-missing", "size-limit", "lead"};

// Faults after which check_output takes the dump to go no further at their frame, so later faults
// planned for that same frame are not counted as met.
bool terminates(rs::FaultKind k)
{
    return k == rs::FaultKind::kSilence || k == rs::FaultKind::kCutShort ||
           k == rs::FaultKind::kHangUp;
}

Plan make_plan(const Config &cfg, uint64_t k)
{
    // Mixes the seed with the dump index so a plan depends on nothing else; using k + 1 keeps the
    // index's term nonzero for dump 0.
    Rng rng{cfg.seed * 0x100000001B3ull ^ (k + 1) * 0xC2B2AE3D27D4EB4Full};
    Plan p;
    p.index = k;
    p.image_seed = rng.next();
    // Sizes come out about 8% empty, 12% next to a frame boundary, 25% up to three full frames and
    // 55% anywhere up to max_size.
    uint64_t pick = rng.below(100);
    uint64_t big = cfg.max_size;
    if (pick < 8)
        p.size = 0;
    else if (pick < 20) // around a frame's edge
        p.size = rs::kPayloadMax * (1 + rng.below(3)) + rng.below(3) - 1;
    else if (pick < 45)
        p.size = 1 + rng.below(3 * rs::kPayloadMax);
    else
        p.size = 1 + rng.below(big);
    // In one plan in five the payload shrinks, but not below size / 64 rounded up, which keeps the
    // frame count at 64 or fewer unless the clamp below raises that floor back to kPayloadMax; for
    // 1000000 bytes the floor is 15625.
    if (rng.below(5) == 0) // frames carrying less than they could
        p.payload =
            (uint32_t)std::max<uint64_t>(1 + rng.below(rs::kPayloadMax), (p.size + 63) / 64);
    p.payload = std::min<uint32_t>(p.payload, rs::kPayloadMax);
    // Taken only after the payload is final, since fault frames are drawn from this count.
    uint64_t frames = p.frames();

    struct Weighted {
        int kind; // index into kFaultKinds
        unsigned weight;
    };
    // Without the slow kinds the weights sum to 110, with them to 116; kinds 7 and 8 become file
    // faults, the rest link faults.
    std::vector<Weighted> table = {{0, 20}, {1, 20}, {2, 14}, {3, 14},
                                   {6, 8},  {7, 10}, {8, 12}, {9, 12}};
    if (cfg.slow) {
        table.push_back({4, 3});
        table.push_back({5, 3});
    }
    unsigned total = 0;
    for (auto &w : table)
        total += w.weight;

    // Zero to three draws; a draw can be skipped below, so a plan may carry fewer faults than it
    // drew.
    uint64_t n = rng.below(4);
    for (uint64_t i = 0; i < n; i++) {
        // Walks the table subtracting weights: in the fast table r = 45 goes 45 - 20 = 25, 25 - 20
        // = 5, and 5 < 14 picks kind 2, oversize.
        uint64_t r = rng.below(total);
        int kind = 0;
        for (auto &w : table) {
            if (r < w.weight) {
                kind = w.kind;
                break;
            }
            r -= w.weight;
        }
        if (kind == 7 || kind == 8) { // the output file
            // A plan gets at most one file fault, and none for an empty dump, which has no frame
            // for the file to refuse.
            if (p.file != FileFault::None || p.size == 0)
                continue;
            // The fault is mended after one to three rejections of the refused frame or a later
            // one.
            p.recover_after = 1 + (uint32_t)rng.below(3);
            if (kind == 7) {
                p.file = FileFault::FolderMissing;
                p.file_frame = 0;
            } else {
                p.file = FileFault::SizeLimit;
                // The limit is below the size, so the dump always runs into it; file_frame is the
                // frame holding byte limit, e.g. limit 700 with payload 256 gives frame 2, which
                // covers bytes 512 to 767.
                p.limit = rng.below(p.size);
                p.file_frame = p.limit / p.payload;
            }
            continue;
        }
        rs::Fault f;
        f.kind = (rs::FaultKind)kind;
        static const rs::FaultKind kinds[] = {rs::FaultKind::kBadCheckA, rs::FaultKind::kBadCheckB,
                                              rs::FaultKind::kOversize,  rs::FaultKind::kStrayByte,
                                              rs::FaultKind::kSilence,   rs::FaultKind::kCutShort,
                                              rs::FaultKind::kHangUp};
        // Table indices 0 to 6 map through kinds in order; index 9 is the only other link fault
        // kind the table yields.
        f.kind = kind == 9 ? rs::FaultKind::kLeadBytes : kinds[kind];
        // The remote unit does not wait for an answer to its end frame, so
        // a shifted or oversize end frame would only look like silence.
        bool data_only = f.kind == rs::FaultKind::kStrayByte ||
                         f.kind == rs::FaultKind::kOversize || f.kind == rs::FaultKind::kLeadBytes;
        // A dump with no data frames has nowhere to put these, so the draw is dropped.
        if (data_only && frames == 0)
            continue;
        // Data-only faults land on a data frame; the others may also land on index frames, the end
        // frame.
        f.frame = rng.below(data_only ? frames : frames + 1);
        f.count = 1 + (uint32_t)rng.below(3);
        switch (f.kind) {
        case rs::FaultKind::kOversize:
            // Any length above kPayloadMax up to 0xFFFFFFFF: the draw tops out at 0xFFFFFFFE -
            // kPayloadMax, and adding kPayloadMax + 1 reaches exactly 0xFFFFFFFF.
            f.value = rs::kPayloadMax + 1 + (uint32_t)rng.below(0xFFFFFFFFull - rs::kPayloadMax);
            break;
        case rs::FaultKind::kStrayByte: f.value = (uint32_t)rng.below(256); break;
        case rs::FaultKind::kLeadBytes: // zeros mostly: they make a length read short
            f.bytes.resize(1 + rng.below(3));
            for (uint8_t &b : f.bytes)
                b = rng.below(2) ? 0 : (uint8_t)rng.below(256);
            break;
        // Between 1 and kFrameSize - 1, so never zero and never a whole frame.
        case rs::FaultKind::kCutShort: f.value = 1 + (uint32_t)rng.below(rs::kFrameSize - 1); break;
        case rs::FaultKind::kHangUp: f.value = (uint32_t)rng.below(rs::kFrameSize); break;
        default: break;
        }
        p.faults.push_back(f);
    }
    return p;
}

// Same plan, same text; it heads every problem line and the verbose log, so a problem can be
// matched to the index to repeat with --first.
std::string describe(const Plan &p)
{
    std::string s = "dump " + std::to_string(p.index) + ": " + std::to_string(p.size) + " bytes, " +
                    std::to_string(p.frames()) + " frames of " + std::to_string(p.payload);
    for (auto &f : p.faults)
        s += ", " + rs::fault_kind_name(f.kind) + "@" + std::to_string(f.frame) + "x" +
             std::to_string(f.count) + "(" + std::to_string(f.value) + ")";
    if (p.file == FileFault::FolderMissing)
        s += ", folder missing for " + std::to_string(p.recover_after) + " rejection(s)";
    if (p.file == FileFault::SizeLimit)
        s += ", file limited to " + std::to_string(p.limit) + " bytes for " +
             std::to_string(p.recover_after) + " rejection(s)";
    return s;
}

// ---------------------------------------------------------------- figures

struct Totals {
    // Each worker keeps its own; main merges them under a mutex once the worker's thread is done.
    uint64_t dumps = 0, complete = 0, incomplete = 0, sessions = 0;
    uint64_t frames_sent = 0, resends = 0, acks_ok = 0, acks_retry = 0, payload_acked = 0;
    uint64_t bytes_compared = 0, mismatches = 0, failures = 0;
    std::map<std::string, uint64_t> planned, injected;
    std::map<std::string, uint64_t> tool_lines;
    std::vector<std::string> problems;

    // Sums every counter, adds map entries key by key, and appends the problem lines.
    void add(const Totals &o)
    {
        dumps += o.dumps, complete += o.complete, incomplete += o.incomplete,
            sessions += o.sessions;
        frames_sent += o.frames_sent, resends += o.resends, acks_ok += o.acks_ok;
        acks_retry += o.acks_retry, payload_acked += o.payload_acked;
        bytes_compared += o.bytes_compared, mismatches += o.mismatches, failures += o.failures;
        for (auto &kv : o.planned)
            planned[kv.first] += kv.second;
        for (auto &kv : o.injected)
            injected[kv.first] += kv.second;
        for (auto &kv : o.tool_lines)
            tool_lines[kv.first] += kv.second;
        problems.insert(problems.end(), o.problems.begin(), o.problems.end());
    }
};

size_t count_in(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// ---------------------------------------------------------------- a worker

class Worker {
public:
    // Each worker gets its own temporary directory and output folder, so parallel workers never
    // share a file; the folder is removed and remade by the folder-missing fault.
    Worker(const Config &cfg, unsigned id)
        : cfg_(cfg), dir_("trawler-soak"), folder_(dir_ / ("dumps " + std::to_string(id))),
          path_(folder_ + "/image.iso")
    {
        mkdir(folder_.c_str(), 0755);
    }

    // Runs the exit check even when the worker is left by an exception; a second call does nothing
    // because end_session returns once child_ is gone.
    ~Worker() { finish(); }

    void run(const Plan &plan);
    // Ends the tool that is running, checking that it ends well.
    void finish() { end_session(); }
    Totals totals;

private:
    // Either counter being nonzero makes main exit with status 1.
    void problem(const Plan &plan, const std::string &what, bool mismatch = false)
    {
        (mismatch ? totals.mismatches : totals.failures)++;
        totals.problems.push_back(describe(plan) + ": " + what);
        std::fprintf(stderr, "soak: %s: %s\n", describe(plan).c_str(), what.c_str());
    }
    bool start_session();
    void end_session();
    void end_broken_session();
    bool read_command(uint8_t *cmd);
    void count_planned(const Plan &plan);
    void arrange_file_fault(const Plan &plan);
    void mend_file_fault(const Plan &plan);
    void dump(const Plan &plan);
    void check_acknowledged(const Plan &plan, uint64_t frame, uint64_t acked);
    bool back_at_menu(size_t out_at);
    void check_output(const Plan &plan, const std::string &out, uint64_t acked_frames,
                      bool complete);
    void check_file(const Plan &plan, uint64_t acked, bool complete);

    const Config &cfg_;
    kit::TempDir dir_; // removed with the dumps in it
    std::string folder_, path_;
    // A pty and a tool process live for a whole session of many dumps and are always reset
    // together.
    std::unique_ptr<rs::PtyPort> port_;
    std::unique_ptr<Child> child_;
    // Set when the simulator hung the line up; end_session then expects exit status 1.
    bool hung_up_ = false;
    bool file_fault_ = false;        // the planned file fault is still in place
    uint32_t file_rejections_ = 0;   // rejections it has caused so far
    bool last_dump_complete_ = true; // of this session
};

bool Worker::start_session()
{
    // A fresh pty for every session; the tool gets the output path as its argument and finds the
    // port through the environment.
    port_ = std::make_unique<rs::PtyPort>();
    kit::Options o;
    o.program = cfg_.trawler;
    o.args = {path_};
    o.env = {{"TRAWLER_PORT", port_->path()}};
    o.watchdog_ms = 0; // a session runs many dumps; the soak has its own limits
    child_ = std::make_unique<Child>(o);
    hung_up_ = false;
    last_dump_complete_ = true;
    totals.sessions++;
    // The session counts as started only if the menu shows within kWaitMs.
    return child_->out().wait_for(kMenu, 1, kWaitMs);
}

void Worker::end_session()
{
    if (!child_)
        return;
    // The tool's status must be 1 after a hang-up or an unfinished last dump, and 0 otherwise.
    child_->send_keys("\x1b "); // Esc, then a key for the pause
    int st = child_->wait_exit(kWaitMs);
    // A hang-up closed the adapter; a dump without its end frame is a failure too.
    int expected = hung_up_ || !last_dump_complete_ ? 1 : 0;
    if (!(WIFEXITED(st) && WEXITSTATUS(st) == expected)) {
        totals.failures++;
        totals.problems.push_back("session ended: " + kit::describe_status(st));
    }
    child_.reset();
    port_.reset();
}

// The next command byte from the tool; other bytes (late answers) are skipped.
bool Worker::read_command(uint8_t *cmd)
{
    for (;;) {
        struct pollfd p = {port_->master(), POLLIN, 0};
        // A timeout, end of file or any read error other than EAGAIN or EINTR ends the wait with
        // false.
        if (poll(&p, 1, kWaitMs) <= 0)
            return false;
        ssize_t n = read(port_->master(), cmd, 1);
        if (n == 1 && rs::is_command(*cmd))
            return true;
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
    }
}

void Worker::check_file(const Plan &plan, uint64_t acked, bool complete)
{
    // Unfinished dumps must have acknowledged whole frames only, save when the acknowledged total
    // equals the size, as when a short last frame was acknowledged: size 1000 with payload 256
    // allows 1000.
    if (complete && acked != plan.size)
        problem(plan, "complete, but " + std::to_string(acked) + " bytes acknowledged", true);
    if (!complete && plan.size && acked % plan.payload && acked != plan.size)
        problem(plan, "acknowledged " + std::to_string(acked) + " bytes, not whole frames", true);

    int fd = open(path_.c_str(), O_RDONLY);
    struct stat st = {};
    if (fd >= 0)
        fstat(fd, &st);
    // A missing file counts as 0 bytes, so a dump that acknowledged nothing passes without a file.
    uint64_t size = fd >= 0 ? (uint64_t)st.st_size : 0;
    if (size != acked) {
        problem(plan,
                "file holds " + std::to_string(size) + " bytes, " + std::to_string(acked) +
                    " acknowledged",
                true);
    } else if (fd >= 0) {
        // The image is regenerated from its seed and compared in 1 MiB pieces; the first
        // difference is reported once and ends the compare.
        rs::SampleImage image(plan.size, plan.image_seed);
        std::vector<uint8_t> want(1 << 20), got(1 << 20);
        for (uint64_t at = 0; at < size;) {
            size_t n = (size_t)std::min<uint64_t>(want.size(), size - at);
            image.read(at, want.data(), n);
            if (pread(fd, got.data(), n, (off_t)at) != (ssize_t)n ||
                memcmp(want.data(), got.data(), n) != 0) {
                problem(plan, "file differs from the image near offset " + std::to_string(at),
                        true);
                break;
            }
            at += n;
            totals.bytes_compared += n;
        }
    }
    if (fd >= 0)
        close(fd);
}

void Worker::run(const Plan &plan)
{
    // Sessions start lazily, so after a broken or hung-up session the next dump starts a new one.
    if (!child_ && !start_session()) {
        problem(plan, "the tool did not show its menu");
        child_.reset();
        return;
    }
    if (cfg_.verbose)
        std::fprintf(stderr, "soak: %s\n", describe(plan).c_str());
    // Counting, arranging, dumping and mending run in this order, so the file fault is in place
    // only while this dump runs.
    count_planned(plan);
    arrange_file_fault(plan);
    dump(plan);
    mend_file_fault(plan); // however the dump ended, the next one finds the file's trouble gone
}

void Worker::count_planned(const Plan &plan)
{
    totals.dumps++;
    for (auto &f : plan.faults)
        totals.planned[rs::fault_kind_name(f.kind)]++;
    if (plan.file == FileFault::FolderMissing)
        totals.planned["folder-missing"]++;
    if (plan.file == FileFault::SizeLimit)
        totals.planned["size-limit"]++;
}

// A fresh file for each dump, with the planned trouble.
void Worker::arrange_file_fault(const Plan &plan)
{
    // Removing the old file first makes every size check compare against this dump alone; it also
    // empties the folder so rmdir below can remove it.
    unlink(path_.c_str());
    file_fault_ = plan.file != FileFault::None;
    file_rejections_ = 0;
    if (plan.file == FileFault::FolderMissing)
        rmdir(folder_.c_str());
    if (plan.file == FileFault::SizeLimit) {
        // Sets the tool's soft file size limit to plan.limit, so a write that would pass it fails
        // in the tool.
        struct rlimit r = {plan.limit, RLIM_INFINITY};
        if (prlimit(child_->pid(), RLIMIT_FSIZE, &r, nullptr) != 0)
            problem(plan, std::string("prlimit: ") + strerror(errno));
    }
}

void Worker::mend_file_fault(const Plan &plan)
{
    if (plan.file == FileFault::FolderMissing)
        mkdir(folder_.c_str(), 0755);
    // The limit is lifted only while the tool is still running; a dump may already have ended the
    // session.
    if (plan.file == FileFault::SizeLimit && child_) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        prlimit(child_->pid(), RLIMIT_FSIZE, &unlimited, nullptr);
    }
    file_fault_ = false;
}

void Worker::end_broken_session()
{
    // Drops the tool and its port without the exit check; the next run starts a new session.
    child_.reset();
    port_.reset();
}

// Plays the remote unit for one Dump command, then checks what the tool
// printed and saved.
void Worker::dump(const Plan &plan)
{
    // Marks where this dump's output begins, so the checks read only its text.
    size_t out_at = child_->out().size();
    rs::Stats stats;
    uint64_t acked_frames = 0;
    rs::Hooks hooks;
    // Each accepted frame is checked against the file at once; each rejection of the refused frame
    // or a later one counts, and the fault is mended at the recover_after-th, e.g. at the second
    // with recover_after 2, so the resend can succeed.
    hooks.on_ack = [&](uint64_t frame, uint8_t ack, uint64_t acked) {
        if (ack == rs::kOk) {
            acked_frames++;
            check_acknowledged(plan, frame, acked);
        } else if (file_fault_ && frame >= plan.file_frame &&
                   ++file_rejections_ >= plan.recover_after) {
            mend_file_fault(plan);
        }
    };
    rs::DumpOptions opts;
    opts.payload = plan.payload;
    opts.faults = plan.faults;
    opts.stats = &stats;
    opts.hooks = &hooks;

    // After the key 4 the tool must send the Dump command byte before any frame is served.
    child_->send_keys("4");
    uint8_t cmd = 0;
    if (!read_command(&cmd) || cmd != rs::kCmdDump) {
        problem(plan, "no Dump command came");
        end_broken_session();
        return;
    }
    uint8_t reply = rs::kOk;
    if (write(port_->master(), &reply, 1) != 1) {
        problem(plan, "cannot answer the Dump command");
        end_broken_session();
        return;
    }
    rs::SampleImage image(plan.size, plan.image_seed);
    rs::DumpResult result = rs::serve_dump(port_->master(), image, opts);
    // Closing the pty's far side makes the tool see the line drop; the session then ends below.
    if (result.end == rs::DumpEnd::kHangUp) {
        port_->hang_up();
        hung_up_ = true;
    }
    if (result.end == rs::DumpEnd::kInterrupted || result.end == rs::DumpEnd::kLinkClosed)
        problem(plan, "the link broke down unplanned");

    if (!back_at_menu(out_at)) {
        problem(plan, "the tool did not come back to its menu");
        end_broken_session();
        return;
    }
    // Only a dump that reached its end frame counts as complete; every other ending is checked as
    // a whole-frame prefix.
    const bool complete = result.end == rs::DumpEnd::kComplete;
    check_output(plan, child_->out().text(out_at), acked_frames, complete);
    (complete ? totals.complete : totals.incomplete)++;
    totals.frames_sent += stats.frames_sent;
    totals.resends += stats.resends;
    totals.acks_ok += stats.acks_ok;
    totals.acks_retry += stats.acks_retry;
    totals.payload_acked += stats.payload_acked;
    // The file is checked against the simulator's own count of acknowledged payload bytes.
    check_file(plan, stats.payload_acked, complete);

    // A hung-up tool is expected to quit, so its session ends here with its exit check.
    if (hung_up_)
        end_session();
}

// At every 0xF0 the file already holds the payload it acknowledges.
void Worker::check_acknowledged(const Plan &plan, uint64_t frame, uint64_t acked)
{
    struct stat st = {};
    // A missing file counts as 0 bytes, which matches only when nothing has been acknowledged yet.
    uint64_t size = stat(path_.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
    if (size != acked)
        problem(plan,
                "0xF0 for frame " + std::to_string(frame) + " with " + std::to_string(size) +
                    " bytes in the file, " + std::to_string(acked) + " acknowledged",
                true);
}

// The closing line, the dump's summary, then the menu again.
bool Worker::back_at_menu(size_t out_at)
{
    if (!child_->out().wait_for(kDone, 1, kWaitMs, out_at))
        return false;
    // The menu is looked for only after the closing line, so the menu shown before the dump cannot
    // satisfy the wait.
    size_t done_at = out_at + child_->out().text(out_at).find(kDone);
    return child_->out().wait_for(kMenu, 1, kWaitMs, done_at);
}

// Counts the faults the dump came to and the tool's lines about them, and
// checks that the tool reported read errors and the dump's end as they were.
void Worker::check_output(const Plan &plan, const std::string &out, uint64_t acked_frames,
                          bool complete)
{
    bool stopped = false;
    for (auto &f : plan.faults) {
        // A fault counts as met when its frame was reached: with 4 frames acknowledged, a fault at
        // frame 3 counts and one at frame 5 does not; at frame 4 itself, none counts after a
        // terminating one earlier in the plan.
        if (f.frame > acked_frames || (f.frame == acked_frames && stopped))
            continue;
        if (f.frame == acked_frames && terminates(f.kind))
            stopped = true;
        totals.injected[rs::fault_kind_name(f.kind)]++;
    }

    for (const char *line :
         {">> Checkbyte Error:", ">> Length Error:", "Error: Problem creating file",
          "Error: Problem writing file", "Error: Dump incomplete", "Error: Read Error"})
        totals.tool_lines[line] += count_in(out, line);
    // File faults count as injected only when the tool reported the trouble they cause.
    if (plan.file == FileFault::FolderMissing && count_in(out, "Error: Problem creating file"))
        totals.injected["folder-missing"]++;
    if (plan.file == FileFault::SizeLimit && count_in(out, "Error: Problem writing file"))
        totals.injected["size-limit"]++;

    // A hang-up fails the read it meets: a frame's, or the Dump command's
    // reply when it comes that early, and then the first frame's as well.
    size_t read_errors = count_in(out, "Error: Read Error");
    // A hung-up dump must show one or two read errors; any other dump must show none.
    if (hung_up_ ? read_errors < 1 || read_errors > 2 : read_errors != 0)
        problem(plan, std::to_string(read_errors) + " read error(s) in a dump that " +
                          (hung_up_ ? "was" : "was not") + " hung up: " + out.substr(0, 4000));
    // Read by end_session to decide which exit status the tool owes.
    last_dump_complete_ = complete;
    bool said_incomplete = count_in(out, "Error: Dump incomplete") > 0;
    // The tool must say the dump is incomplete exactly when no end frame came.
    if (said_incomplete == complete)
        problem(plan, complete ? "the end frame came, yet the tool says the dump is incomplete"
                               : "no end frame came, yet the tool does not say so");
}

// ---------------------------------------------------------------- main

[[noreturn]] void usage(const char *why)
{
    // Exits with status 2, which main's callers can tell apart from a soak failure.
    std::fprintf(
        stderr,
        "trawler-soak: %s\n"
        "usage: trawler-soak --trawler PATH [--seed N] [--dumps N | --minutes M]\n"
        "                    [--jobs N] [--first K] [--max-size BYTES] [--no-slow] [--verbose]\n",
        why);
    std::exit(2);
}

Config parse(int argc, char **argv)
{
    Config c;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Takes the option's value from the next argument, or stops with a usage error if there is
        // none.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        try {
            if (a == "--trawler")
                c.trawler = value();
            else if (a == "--seed")
                c.seed = std::stoull(value(), nullptr, 0);
            else if (a == "--dumps")
                c.dumps = std::stoull(value());
            else if (a == "--minutes")
                c.minutes = std::stod(value());
            else if (a == "--jobs")
                c.jobs = (unsigned)std::stoul(value());
            else if (a == "--first")
                c.first = std::stoull(value());
            else if (a == "--max-size")
                c.max_size = rs::parse_size(value());
            else if (a == "--no-slow")
                c.slow = false;
            else if (a == "--verbose")
                c.verbose = true;
            else
                usage(("unknown option " + a).c_str());
        } catch (const std::exception &e) {
            // Bad numbers from stoull, stod or parse_size become usage errors instead of ending
            // the program.
            usage((a + ": " + e.what()).c_str());
        }
    }
    if (c.trawler.empty())
        usage("--trawler is required");
    if (!c.dumps && c.minutes <= 0)
        usage("give --dumps or --minutes");
    if (c.jobs == 0 || c.max_size == 0)
        usage("--jobs and --max-size must be positive");
    return c;
}

} // namespace

int main(int argc, char **argv)
{
    Config cfg = parse(argc, argv);
    auto start = std::chrono::steady_clock::now();
    // Only consulted when minutes is positive.
    auto deadline = start + std::chrono::milliseconds((long long)(cfg.minutes * 60000));
    // Hands out dump indices across all threads, each index to one worker only; with --dumps N the
    // indices first to first + N - 1 are run.
    std::atomic<uint64_t> next{cfg.first};
    std::mutex mutex;
    Totals all;

    std::vector<std::thread> threads;
    for (unsigned j = 0; j < cfg.jobs; j++) {
        threads.emplace_back([&, j] {
            Totals mine;
            try {
                Worker w(cfg, j);
                for (;;) {
                    // Checked only before a dump starts, so the run can overrun the deadline by
                    // the dumps already in progress.
                    if (cfg.minutes > 0 && std::chrono::steady_clock::now() >= deadline)
                        break;
                    uint64_t k = next++;
                    if (cfg.dumps && k >= cfg.first + cfg.dumps)
                        break;
                    w.run(make_plan(cfg, k));
                }
                // Called here so the tool's exit check lands in the totals before they are copied;
                // the destructor's call then does nothing.
                w.finish();
                mine = w.totals;
            } catch (const std::exception &e) {
                mine.failures++;
                mine.problems.push_back(std::string("worker: ") + e.what());
            }
            // Results are merged one thread at a time, so all is never written by two threads
            // together.
            std::lock_guard<std::mutex> lock(mutex);
            all.add(mine);
        });
    }
    for (auto &t : threads)
        t.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("soak: seed %llu, %llu dumps (%llu with their end frame, %llu without) in %.0f s, "
                "%u workers\n",
                (unsigned long long)cfg.seed, (unsigned long long)all.dumps,
                (unsigned long long)all.complete, (unsigned long long)all.incomplete, secs,
                cfg.jobs);
    std::printf("frames sent %llu (%llu of them again), answered 0xF0 %llu, 0xF1 %llu; "
                "payload acknowledged %llu bytes\n",
                (unsigned long long)all.frames_sent, (unsigned long long)all.resends,
                (unsigned long long)all.acks_ok, (unsigned long long)all.acks_retry,
                (unsigned long long)all.payload_acked);
    std::printf("faults injected (planned):");
    // Printed in kFaultKinds order; a kind that never occurred prints 0 because the lookup inserts
    // it.
    for (const char *k : kFaultKinds)
        std::printf(" %s %llu (%llu)", k, (unsigned long long)all.injected[k],
                    (unsigned long long)all.planned[k]);
    std::printf("\ntool's lines:");
    // Lines come out sorted by their text, since the map orders its keys.
    for (auto &kv : all.tool_lines)
        std::printf(" \"%s\" %llu", kv.first.c_str(), (unsigned long long)kv.second);
    std::printf("\nbytes compared %llu, mismatches %llu, other failures %llu\n",
                (unsigned long long)all.bytes_compared, (unsigned long long)all.mismatches,
                (unsigned long long)all.failures);
    for (auto &p : all.problems)
        std::printf("PROBLEM: %s\n", p.c_str());
    // Any mismatch or failure, from a worker or a session's exit, makes the exit status 1.
    return all.mismatches || all.failures ? 1 : 0;
}
