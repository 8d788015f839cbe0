// Fuzzes the dump receive loop, waitForDumpData(), against the scripted
// adapter. The input is a small program: what the remote unit sends after
// each acknowledgement (whole frames, damaged frames, loose bytes, timeouts,
// failing reads), and what happens to the output file meanwhile (its folder
// missing then made, a file-size limit set then lifted, an acknowledgement
// whose write fails).
//
// Checked at every acknowledgement the tool sends, against what it read:
//  - an acknowledgement follows only a whole frame, however many reads it took;
//  - 0xF0 only for a frame whose length and check bytes are sound, whose
//    length, when below 256, no further byte followed, and only
//    once its payload is in the file, right after the payloads acknowledged
//    before it; 0xF1 leaves the file as it was;
//  - a sound frame is accepted exactly when the file can take it;
//  - every rejection says why on standard output and waits a second.
// And after the loop: the file is closed and holds exactly the payloads
// acknowledged with 0xF0, in order; the loop says the dump is incomplete
// exactly when no end frame came (one rejected for a byte after it ends the
// dump when no whole frame follows).
#include "check.h"
#include "device.h"
#include "fake_adapter.h"
#include "fake_platform.h"
#include "temp_dir.h"
#include "output.h"
#include "remote.h"
#include "remote_sim.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The input, read front to back; past its end every byte is 0.
struct Input {
    const uint8_t *p;
    size_t n;
    bool empty() const { return n == 0; }
    uint8_t u8()
    {
        if (!n)
            return 0;
        n--;
        return *p++;
    }
    uint16_t u16() { return (uint16_t)(u8() << 8 | u8()); }
    uint32_t u32() { return (uint32_t)u16() << 16 | u16(); }
};

// One turn of the remote unit and the world: applied when the tool
// acknowledges the frame before (or at the start, for the first turn).
struct Turn {
    std::deque<fake_adapter::Step> link;
    bool make_folder = false, remove_folder = false;
    bool set_limit = false, lift_limit = false;
    uint32_t limit_room = 0;     // the limit: the file's size now plus this
    FT_STATUS ack_fails = FT_OK; // the acknowledgement after this turn fails
};

enum { MAX_FRAMES = 48, MAX_TURNS = 96 };

Bytes payload_bytes(uint32_t len, uint8_t seed)
{
    Bytes b(len);
    uint32_t x = seed * 0x9E3779B9u + 1;
    for (uint32_t i = 0; i < len; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = (uint8_t)x;
    }
    return b;
}

// A frame as the remote unit builds it; the length field and both check
// bytes may be spoiled on request.
Bytes frame(Input &in, uint8_t op)
{
    uint32_t len = op & 0x10 ? in.u32() : 1 + in.u16() % FRAME_PAYLOAD_MAX;
    uint32_t real = std::min<uint32_t>(len, FRAME_PAYLOAD_MAX);
    Bytes f(FRAME_SIZE, 0);
    Bytes pay = payload_bytes(real, in.u8());
    std::copy(pay.begin(), pay.end(), f.begin() + FRAME_HEADER);
    remote_sim::write_header(f.data(), len, real ? pay.front() : 0, real ? pay.back() : 0);
    if (op & 0x20)
        f[4] ^= (uint8_t)(1 + in.u8() % 255);
    if (op & 0x40)
        f[5] ^= (uint8_t)(1 + in.u8() % 255);
    return f;
}

std::vector<Turn> parse(Input &in)
{
    std::vector<Turn> turns(1);
    int frames = 0;
    while (!in.empty() && turns.size() <= MAX_TURNS) {
        uint8_t op = in.u8();
        Turn &t = turns.back();
        switch (op & 0x0F) {
        case 0: // a data frame
        case 1:
            if (frames++ < MAX_FRAMES)
                t.link.push_back(fake_adapter::bytes_step(frame(in, op)));
            break;
        case 2: { // the end frame, possibly with junk check bytes
            Bytes f(FRAME_SIZE, 0);
            uint8_t a = op & 0x10 ? in.u8() : 0;
            uint8_t b = op & 0x20 ? in.u8() : 0;
            remote_sim::write_header(f.data(), 0, a, b);
            t.link.push_back(fake_adapter::bytes_step(f));
            break;
        }
        case 3: { // loose bytes: stray bytes, a frame's tail
            Bytes b(1 + in.u8() % 64);
            for (uint8_t &c : b)
                c = in.u8();
            t.link.push_back(fake_adapter::bytes_step(b));
            break;
        }
        case 4: // the first bytes of a frame only
            if (frames++ < MAX_FRAMES) {
                Bytes f = frame(in, op);
                f.resize(in.u16() % FRAME_SIZE);
                if (!f.empty())
                    t.link.push_back(fake_adapter::bytes_step(f));
            }
            break;
        case 5: t.link.push_back(fake_adapter::timeout_step()); break;
        case 6: t.link.push_back(fake_adapter::failure_step(1 + in.u8() % 32)); break;
        case 7: turns.emplace_back(); break;
        case 8: t.make_folder = true; break;
        case 9: t.remove_folder = true; break;
        case 10:
            t.set_limit = true;
            t.limit_room = in.u32() % (3 * FRAME_PAYLOAD_MAX);
            break;
        case 11: t.lift_limit = true; break;
        case 12: t.ack_fails = 1 + in.u8() % 32; break;
        default: turns.emplace_back(); break;
        }
    }
    return turns;
}

std::string dir, folder, path;

size_t file_size()
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (size_t)st.st_size : 0;
}

bool folder_exists()
{
    struct stat st;
    return stat(folder.c_str(), &st) == 0;
}

Bytes read_range(size_t offset, size_t n)
{
    Bytes b(n);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        fuzz_fail("cannot read the output file");
    ssize_t got = pread(fd, b.data(), n, (off_t)offset);
    close(fd);
    CHECK(got == (ssize_t)n);
    return b;
}

void set_fsize(rlim_t limit)
{
    struct rlimit r = {limit, limit};
    struct rlimit hard;
    getrlimit(RLIMIT_FSIZE, &hard);
    r.rlim_max = hard.rlim_max;
    if (r.rlim_cur > r.rlim_max)
        r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_FSIZE, &r);
}

size_t count(const std::string &text, const char *what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// What the checks know while the loop runs.
struct Run {
    std::vector<Turn> turns;
    size_t next_turn = 0;
    Bytes expected;        // the file as it must be: what it held plus acknowledged payloads
    Bytes reading;         // the frame being read, over as many reads as it takes
    Bytes last_frame;      // the last frame read whole
    bool followed = false; // a byte was there to come right after the last frame
    FT_STATUS last_status = FT_OK;
    // A length-0 frame was rejected for a byte after it; it ends the dump
    // after all when no whole frame comes next.
    bool end_rejected = false;
    bool end_frame_read = false;
    bool limited = false;
    uint64_t limit = 0;
    size_t oks = 0, retries = 0, file_rejections = 0;
};

Run *run;

void start_turn()
{
    if (run->next_turn >= run->turns.size())
        return;
    Turn &t = run->turns[run->next_turn++];
    for (auto &step : t.link)
        fake_adapter::link.push_back(std::move(step));
    if (t.make_folder)
        mkdir(folder.c_str(), 0755);
    if (t.remove_folder)
        rmdir(folder.c_str()); // refused while the file is in it
    if (t.lift_limit) {
        run->limited = false;
        set_fsize(RLIM_INFINITY);
    }
    if (t.set_limit) {
        run->limited = true;
        run->limit = run->expected.size() + t.limit_room;
        set_fsize(run->limit);
    }
}

// The read timeout last set: frames are read in quarter seconds, the wait
// for a byte after a short frame is shorter.
uint32_t read_timeout()
{
    for (auto c = fake_adapter::calls.rbegin(); c != fake_adapter::calls.rend(); ++c)
        if (c->op == "FT_SetTimeouts")
            return c->args[0];
    return 0;
}

// Whether a byte is there to come right after the frame just read.
bool byte_waiting()
{
    return !fake_adapter::link.empty() &&
           fake_adapter::link.front().kind == fake_adapter::Step::Bytes;
}

void on_read(const uint8_t *data, DWORD got, FT_STATUS st)
{
    run->last_status = st;
    if (read_timeout() != 250) { // the wait after a short frame: one byte at most
        CHECK(run->last_frame.size() == FRAME_SIZE);
        CHECK(readbelong(run->last_frame.data()) < 256);
        if (st != FT_OK) // the adapter failed: nothing is taken as the end
            run->end_frame_read = false;
        return;
    }
    const uint32_t asked = fake_adapter::calls.back().args[0];
    if (asked == FRAME_SIZE)
        run->reading.clear();
    CHECK(run->reading.size() + asked == FRAME_SIZE);
    run->reading.insert(run->reading.end(), data, data + got);
    if (run->reading.size() == FRAME_SIZE && st == FT_OK) {
        run->last_frame = run->reading;
        run->followed = byte_waiting();
        // A length-0 frame is the end when no byte follows it; else it is
        // rejected, and is the end after all when no whole frame comes next,
        // unless it holds a shifted data frame (the frame check's verdict,
        // tested on its own).
        bool end = readbelong(run->reading.data()) == 0;
        run->end_frame_read = end && !run->followed;
        run->end_rejected =
            end && run->followed && frame_check(run->reading.data(), true) == FRAME_END_FOLLOWED;
    }
}

void before_write(const uint8_t *data, DWORD count)
{
    CHECK(count == 1);
    uint8_t ack = data[0];
    CHECK(ack == REPLY_OK || ack == REPLY_RETRY);
    const Bytes &f = run->last_frame;
    CHECK(run->last_status == FT_OK && f.size() == FRAME_SIZE && run->reading == f);

    // A short length is taken only when no byte follows the frame: else it
    // may be a longer frame read from a shifted start.
    uint32_t len = readbelong(f.data());
    bool sound = len >= 1 && len <= FRAME_PAYLOAD_MAX && f[4] == f[FRAME_HEADER] &&
                 f[5] == f[FRAME_HEADER - 1 + len] && !(len < 256 && run->followed);
    bool file_open = fp != nullptr;
    bool room = !run->limited || run->expected.size() + len <= run->limit;
    if (sound) {
        bool can_save = (file_open || folder_exists()) && room;
        CHECK(ack == (can_save ? REPLY_OK : REPLY_RETRY));
        if (!can_save)
            run->file_rejections++;
    } else {
        CHECK(ack == REPLY_RETRY);
    }

    // The turn's failing acknowledgement is this very write.
    Turn *t = run->next_turn - 1 < run->turns.size() ? &run->turns[run->next_turn - 1] : nullptr;
    if (t && t->ack_fails != FT_OK)
        fake_adapter::script["FT_Write"].push_back(t->ack_fails);
    // Whether this write is going to fail (its status is scripted by now).
    auto scripted = fake_adapter::script.find("FT_Write");
    auto failing = fake_adapter::fail.find("FT_Write");
    bool write_fails = scripted != fake_adapter::script.end() && !scripted->second.empty()
                           ? scripted->second.front() != FT_OK
                           : failing != fake_adapter::fail.end() && failing->second != FT_OK;

    if (ack == REPLY_OK) {
        // The payload is in the file; it counts only once its 0xF0 has gone
        // out, else it is cut off again (seen at the next write and the end).
        size_t before = run->expected.size();
        Bytes payload(f.begin() + FRAME_HEADER, f.begin() + FRAME_HEADER + len);
        CHECK(file_size() == before + len);
        CHECK(read_range(before, len) == payload);
        if (!write_fails) {
            run->expected.insert(run->expected.end(), payload.begin(), payload.end());
            run->oks++;
        }
    } else {
        CHECK(file_size() == run->expected.size());
        run->retries++;
    }

    start_turn();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static kit::TempDir temp("trawler-fuzz"); // removed at exit with what is in it
    dir = temp.path().string();
    folder = dir + "/out dir";
    path = folder + "/image.bin";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in{data, size};
    uint8_t flags = in.u8();
    uint8_t held = in.u8();

    unlink(path.c_str());
    unlink((path + ".log").c_str());
    rmdir(folder.c_str());
    Run r;
    run = &r;
    if (!(flags & 1)) {
        mkdir(folder.c_str(), 0755);
        if (flags & 2) { // a file from an earlier dump
            r.expected = payload_bytes(held, (uint8_t)~held);
            FILE *f = fopen(path.c_str(), "wb");
            if (!f || fwrite(r.expected.data(), 1, r.expected.size(), f) != r.expected.size())
                fuzz_fail("cannot prepare the output file");
            fclose(f);
        }
    }
    r.turns = parse(in);

    fake_adapter::reset();
    fake_platform::reset();
    fake_adapter::on_read = on_read;
    fake_adapter::before_write = before_write;
    fthandle = fake_adapter::handle();
    status = FT_OK;
    fp = nullptr;
    c_Path = path.data();

    char *out_text = nullptr;
    size_t out_len = 0;
    FILE *saved_stdout = stdout;
    stdout = open_memstream(&out_text, &out_len);
    if (!stdout)
        fuzz_fail("open_memstream");

    // As the tool does: a file-size limit is a write error, not the end.
    // libFuzzer has a handler of its own for it the rest of the time.
    struct sigaction ignore = {}, saved_xfsz;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_xfsz);
    start_turn();
    waitForDumpData();
    set_fsize(RLIM_INFINITY);
    sigaction(SIGXFSZ, &saved_xfsz, nullptr);

    fclose(stdout);
    stdout = saved_stdout;
    std::string out(out_text, out_len);
    free(out_text);

    CHECK(fp == nullptr);
    CHECK(file_size() == r.expected.size());
    if (!r.expected.empty())
        CHECK(read_range(0, r.expected.size()) == r.expected);

    // Every rejection is explained and followed by a second's wait.
    size_t explained = count(out, ">> Checkbyte Error:") + count(out, ">> Length Error:") +
                       count(out, "Error: Problem creating file\n") +
                       count(out, "Error: Problem writing file\n");
    CHECK(explained == r.retries);
    CHECK(count(out, "Error: Problem creating file\n") +
              count(out, "Error: Problem writing file\n") ==
          r.file_rejections);
    unsigned slept = 0;
    for (unsigned ms : fake_platform::sleeps)
        slept += ms;
    CHECK(slept == 1000 * r.retries);
    // A rejected length-0 frame with no whole frame after it, whose wait
    // ended without a failure (nor an adapter closed by a failed 0xF1), was
    // the end after all.
    if (r.end_rejected && r.last_status == FT_OK && fthandle != nullptr)
        r.end_frame_read = true;
    CHECK(count(out, ">> MB received: ") == r.oks);
    CHECK((count(out, "Error: Dump incomplete") == 0) == r.end_frame_read);
    // The closing line, then the summary with the same counts.
    const std::string done = "\n>> Dumping done!\n";
    size_t done_at = out.rfind(done);
    CHECK(done_at != std::string::npos);
    std::string summary = out.substr(done_at + done.size());
    std::string counts = "; frames accepted: " + std::to_string(r.oks) +
                         ", sent again: " + std::to_string(r.retries) + "\n";
    CHECK(count(summary, counts.c_str()) == 1);
    CHECK(count(summary, r.end_frame_read ? ">> End frame: received\n"
                                          : ">> End frame: not received, image incomplete\n") == 1);
    CHECK((count(summary, ">> SHA-1: ") == 1) == (r.oks > 0));

    fake_adapter::reset();
    run = nullptr;
    return 0;
}
