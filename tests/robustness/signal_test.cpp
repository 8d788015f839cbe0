// SIGINT (typed as Ctrl+C on the tool's terminal), SIGTERM and SIGHUP at the
// menu, while the tool waits for a reply, and in the middle of a dump: the
// terminal and the serial port are left as they were, the output file holds every payload that was
// acknowledged, and the process ends by that signal.
#include "robust.h"

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace robust;
using kit::Child;
using kit::Keys;

namespace {

enum class Moment { Menu, ReplyWait, MidDump };

struct SignalCase {
    const char *name;
    int sig;
    Moment at;
};

const SignalCase kSignalCases[] = {
    {"CtrlCAtMenu", SIGINT, Moment::Menu},
    {"CtrlCInReplyWait", SIGINT, Moment::ReplyWait},
    {"CtrlCMidDump", SIGINT, Moment::MidDump},
    {"TermAtMenu", SIGTERM, Moment::Menu},
    {"TermInReplyWait", SIGTERM, Moment::ReplyWait},
    {"TermMidDump", SIGTERM, Moment::MidDump},
    {"HupAtMenu", SIGHUP, Moment::Menu},
    {"HupInReplyWait", SIGHUP, Moment::ReplyWait},
    {"HupMidDump", SIGHUP, Moment::MidDump},
    // SIGQUIT ends the tool at once, even in a dump: nothing is recorded.
    {"QuitAtMenu", SIGQUIT, Moment::Menu},
    {"QuitInReplyWait", SIGQUIT, Moment::ReplyWait},
    {"QuitMidDump", SIGQUIT, Moment::MidDump},
};

// SIGQUIT's own action writes a core file; none is wanted from these tests.
void no_core_files()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
}

// Lets the test wait for a moment that the serving thread reaches, and holds
// that thread there until released.
class Gate {
public:
    void reached()
    {
        std::unique_lock<std::mutex> lock(m_);
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
    }
    bool wait_reached()
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return reached_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool reached_ = false, released_ = false;
};

void PrintTo(const SignalCase &c, std::ostream *os)
{
    *os << c.name;
}

class Signals : public testing::TestWithParam<SignalCase> {};

TEST_P(Signals, TerminalRestoredFileKeptEndedBySignal)
{
    const SignalCase &c = GetParam();
    no_core_files();
    Scratch scratch;
    fs::path out = scratch.path() / "out.bin";
    Bytes image = sample(8 * rs::kPayloadMax);
    const uint64_t stop_after = 3; // frames acknowledged before the signal, mid-dump

    Gate gate;
    std::atomic<uint64_t> acked{0};
    std::string err, out_text;
    {
        rs::MemoryImage source(image); // outlives the unit that serves it
        Unit unit;
        unit.options.image = &source;
        unit.options.replies[rs::kCmdCheck] = {}; // the reply that never comes
        unit.hooks.on_command = [&](uint8_t cmd) {
            if (cmd == rs::kCmdCheck)
                gate.reached();
        };
        unit.hooks.on_ack = [&](uint64_t frame, uint8_t ack, uint64_t bytes) {
            acked = bytes;
            if (ack == rs::kOk && frame + 1 == stop_after)
                gate.reached(); // the next frame waits until the tool is gone
        };
        unit.start();

        // The port's settings as the tool finds them (the master side reads
        // the settings of the side the tool opens).
        termios port_before;
        ASSERT_EQ(tcgetattr(unit.pty().master(), &port_before), 0);
        Child child(tool(unit.port(), {out.string()}, Keys::Terminal));
        termios before;
        ASSERT_EQ(tcgetattr(child.terminal_fd(), &before), 0);
        ASSERT_TRUE(wait_keys_mode(child.terminal_fd()));
        ASSERT_TRUE(child.out().wait_for(kMenu, 1, kWaitMs));

        if (c.at == Moment::ReplyWait)
            child.send_keys("3");
        if (c.at == Moment::MidDump)
            child.send_keys("4");
        if (c.at != Moment::Menu) {
            ASSERT_TRUE(gate.wait_reached()) << child.out().text();
        }

        if (c.sig == SIGINT)
            child.send_keys("\x03"); // Ctrl+C on the tool's terminal
        else
            ASSERT_EQ(kill(child.pid(), c.sig), 0);
        int st = child.wait_exit(kWaitMs);
        gate.release();
        child.err().wait_end(kWaitMs);
        err = child.err().text();
        out_text = child.out().text();

        ASSERT_NE(st, -1) << "still running: " << child.out().text();
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << kit::describe_status(st);
        termios after;
        ASSERT_EQ(tcgetattr(child.terminal_fd(), &after), 0);
        EXPECT_TRUE(same_terminal(before, after));
        termios port_after;
        ASSERT_EQ(tcgetattr(unit.pty().master(), &port_after), 0);
        EXPECT_TRUE(same_terminal(port_before, port_after)) << "the port's settings";
    }

    std::error_code ec;
    if (c.at == Moment::MidDump && c.sig == SIGQUIT) {
        // Ended at once: the file holds what was acknowledged, and the dump
        // loop never got to record it or say what it saved.
        EXPECT_EQ(acked, stop_after * rs::kPayloadMax);
        EXPECT_EQ(read_file(out), Bytes(image.begin(), image.begin() + (long)acked));
        EXPECT_FALSE(fs::exists(out.string() + ".log", ec));
        EXPECT_EQ(err.find("interrupted"), std::string::npos) << err;
        EXPECT_EQ(out_text.find(">> Dumping done!"), std::string::npos) << out_text;
    } else if (c.at == Moment::MidDump) {
        EXPECT_EQ(acked, stop_after * rs::kPayloadMax);
        EXPECT_EQ(read_file(out), Bytes(image.begin(), image.begin() + (long)acked));
        // The dump is recorded as interrupted, and standard error says what
        // it saved; the image was not synced on the way out.
        Bytes record_bytes = read_file(out.string() + ".log");
        std::string record(record_bytes.begin(), record_bytes.end());
        EXPECT_NE(record.find("bytes: " + std::to_string(acked) + "\nframes: 3\n"),
                  std::string::npos)
            << record;
        EXPECT_NE(record.find("ended: interrupted\n"), std::string::npos) << record;
        EXPECT_NE(record.find("synced: no (interrupted)\n"), std::string::npos) << record;
        EXPECT_NE(record.find("sha1: "), std::string::npos) << record;
        EXPECT_NE(err.find("trawler: interrupted: " + std::to_string(acked) +
                           " bytes of this dump saved in " + out.string() +
                           " (the file now holds " + std::to_string(acked) +
                           " bytes); the image is incomplete\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(out_text.find(">> Dumping done!"), std::string::npos) << out_text;
    } else {
        EXPECT_FALSE(fs::exists(out, ec));
    }
}

INSTANTIATE_TEST_SUITE_P(AllMoments, Signals, testing::ValuesIn(kSignalCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// Standard output is a pipe whose reader goes away (trawler OUT | head):
// the next message the tool writes ends it, and the terminal it had set up
// for single keys must come back as it was all the same.
TEST(BrokenOutput, ReaderGoneTerminalRestored)
{
    Scratch scratch;
    Unit unit;
    unit.start();
    kit::Options o = tool(unit.port(), {(scratch.path() / "out.bin").string()}, Keys::Terminal);
    o.close_output_after = kMenu.size(); // the first menu, then nothing more is read
    Child child(o);
    termios before;
    ASSERT_EQ(tcgetattr(child.terminal_fd(), &before), 0);
    ASSERT_TRUE(wait_keys_mode(child.terminal_fd()));
    ASSERT_TRUE(child.out().wait_end(kWaitMs));

    child.send_keys("6"); // a key whose answer is a message
    int st = child.wait_exit(kWaitMs);

    ASSERT_NE(st, -1);
    termios after;
    ASSERT_EQ(tcgetattr(child.terminal_fd(), &after), 0);
    EXPECT_TRUE(same_terminal(before, after)) << kit::describe_status(st);
}

} // namespace

namespace {

// Standard error is a pipe whose reader has gone (trawler OUT 2>&1 | head -1,
// and head already quit): the message naming the port ends the tool, after it
// has set the port up. An earlier program left flow control on; the port must
// come back with it all the same.
TEST(BrokenErrorOutput, ReaderGonePortRestored)
{
    Scratch scratch;
    std::string out = (scratch.path() / "out.bin").string();
    Unit unit;
    unit.start();
    int master = unit.pty().master();
    termios port_before;
    ASSERT_EQ(tcgetattr(master, &port_before), 0);
    port_before.c_cflag |= CRTSCTS;
    port_before.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(tcsetattr(master, TCSANOW, &port_before), 0);
    ASSERT_EQ(tcgetattr(master, &port_before), 0);

    kit::Options o;
    o.program = TRAWLER_BIN;
    o.args = {out};
    o.env = {{"TRAWLER_PORT", unit.port()}};
    o.keys = Keys::Null;
    o.error_unread = true; // nobody reads what the tool says on standard error
    Child child(o);
    int st = child.wait_exit(kWaitMs);

    ASSERT_NE(st, -1) << "still running";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGPIPE) << kit::describe_status(st);
    termios port_after;
    ASSERT_EQ(tcgetattr(master, &port_after), 0);
    EXPECT_TRUE(same_terminal(port_after, port_before)) << "the port's settings";
}

} // namespace

namespace {

struct HeldCase {
    const char *name;
    int sig;
    bool first_kept; // the first is kept for the dump loop, a second ends it
};

void PrintTo(const HeldCase &c, std::ostream *os)
{
    *os << c.name;
}

class HeldWrite : public testing::TestWithParam<HeldCase> {};

// A write that is held up (standard output into a pipe that is not read, as
// with Ctrl+S or a stalled reader): the first Ctrl+C is kept for the dump
// loop, which cannot get to it, and the second ends the tool at once; SIGQUIT
// ends it at once by itself. Either way by the signal, with the file holding
// exactly the acknowledged frames and the dump not recorded.
TEST_P(HeldWrite, TheSignalEndsTheToolAtOnce)
{
    const HeldCase &c = GetParam();
    no_core_files();
    Scratch scratch;
    fs::path out = scratch.path() / "out.bin";
    rs::SampleImage source(1000 * rs::kPayloadMax, 3);
    std::atomic<uint64_t> acked{0};
    Unit unit;
    unit.options.image = &source;
    unit.hooks.on_ack = [&](uint64_t, uint8_t, uint64_t bytes) { acked = bytes; };
    unit.start();
    kit::Options o = tool(unit.port(), {out.string()});
    o.pipe_size = 4096;                 // a few hundred progress lines fill it
    o.hold_output_after = kMenu.size(); // the menu is read, then nothing more
    // Some 13 MB go through the link before the pipe is full: under load
    // that takes longer than the default allows.
    o.watchdog_ms += kWaitMs;
    Child child(o);
    ASSERT_TRUE(child.out().wait_for(kMenu, 1, kWaitMs));
    child.send_keys("4");
    ASSERT_TRUE(child.wait_writing(1, kWaitMs)) << "no write held up";

    if (c.first_kept) {
        ASSERT_EQ(kill(child.pid(), c.sig), 0);
        ASSERT_TRUE(child.wait_writing(1, kWaitMs))
            << "the first Ctrl+C waits for the dump loop: " << child.err().text();
    }
    ASSERT_EQ(kill(child.pid(), c.sig), 0);
    ASSERT_FALSE(child.wait_writing(1, kWaitMs)) << "still held in its write";
    int st = child.wait_exit(kWaitMs);
    ASSERT_NE(st, -1) << "still running after the signal";
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.sig) << kit::describe_status(st);
    Bytes kept = read_file(out);
    ASSERT_LT(kept.size(), source.size());
    // The last 0xF0 went out just before the write was held: the unit may
    // take it only now.
    for (int waited = 0; acked != kept.size() && waited < kWaitMs; waited += 10)
        usleep(10000);
    EXPECT_EQ(acked, kept.size());
    Bytes want(kept.size());
    source.read(0, want.data(), want.size());
    EXPECT_EQ(kept, want);
    // Ended at once: the dump loop never got to record it or say so.
    EXPECT_FALSE(fs::exists(out.string() + ".log"));
    EXPECT_EQ(child.err().text().find("interrupted"), std::string::npos) << child.err().text();
}

const HeldCase kHeldCases[] = {
    {"SecondInterrupt", SIGINT, true},
    {"Quit", SIGQUIT, false},
};

INSTANTIATE_TEST_SUITE_P(IntoAFullPipe, HeldWrite, testing::ValuesIn(kHeldCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

struct PauseCase {
    const char *name;
    // The next frame goes out while the tool is stopped, and these bytes of
    // it are lost; or (0) it goes out only a second after the tool goes on.
    uint32_t dropped;
};

void PrintTo(const PauseCase &c, std::ostream *os)
{
    *os << c.name;
}

class Pause : public testing::TestWithParam<PauseCase> {};

// The tool is stopped (Ctrl+Z, SIGSTOP) for longer than the frame timeout in
// the middle of a dump, then continued: the dump goes on to its end. Bytes
// lost meanwhile, as an adapter without flow control loses them, only bring
// the frame again.
TEST_P(Pause, DumpSurvivesAStopLongerThanTheFrameTimeout)
{
    const PauseCase &c = GetParam();
    Scratch scratch;
    fs::path out = scratch.path() / "out.bin";
    Bytes image = sample(6 * rs::kPayloadMax + 100);
    rs::MemoryImage source(image);
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> stopped{false}, released{false};
    std::atomic<uint32_t> drop{0};
    Unit unit;
    unit.options.image = &source;
    unit.options.dump.drop_request = &drop;
    unit.hooks.on_ack = [&](uint64_t frame, uint8_t ack, uint64_t) {
        if (ack == rs::kOk && frame == 2 && !stopped.exchange(true)) {
            usleep(300000); // the tool is waiting for the next frame by now
            kill(pid, SIGSTOP);
            while (!released) // the next frame waits
                usleep(10000);
        }
    };
    unit.start();
    kit::Options o = tool(unit.port(), {out.string()});
    o.watchdog_ms += 21000; // the stop below, and a frame timeout after it where bytes were lost
    Child child(o);
    pid = child.pid();
    ASSERT_TRUE(child.out().wait_for(kMenu, 1, kWaitMs));
    child.send_keys("4\x1b");
    child.close_keys(); // and the pause at the end has its key
    for (int waited = 0; !stopped && waited < kWaitMs; waited += 10)
        usleep(10000);
    ASSERT_TRUE(stopped);
    sleep(11); // longer than the frame timeout
    if (c.dropped) {
        released = true;
        usleep(500000); // the frame fills what the link holds, the rest waits
        drop = c.dropped;
        ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    } else {
        ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
        sleep(1); // the tool waits for a frame that has not begun
        released = true;
    }
    int st = child.wait_exit(kWaitMs);
    ASSERT_NE(st, -1) << child.out().text();
    EXPECT_TRUE(exited_zero(st)) << child.out().text() << child.err().text();
    EXPECT_EQ(read_file(out), image);
    EXPECT_NE(child.out().text().find(">> End frame: received\n"), std::string::npos);
    Bytes record_bytes = read_file(out.string() + ".log");
    std::string record(record_bytes.begin(), record_bytes.end());
    EXPECT_NE(record.find("ended: end frame\n"), std::string::npos) << record;
    EXPECT_NE(record.find(c.dropped ? "resent: 1\n" : "resent: 0\n"), std::string::npos) << record;
}

const PauseCase kPauseCases[] = {{"NothingLost", 0}, {"PartOfAFrameLost", 5000}};

INSTANTIATE_TEST_SUITE_P(StopThenContinue, Pause, testing::ValuesIn(kPauseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// After a stop longer than the frame timeout, a frame that comes short is
// asked for once more; when the link then stays silent the dump ends as
// incomplete, rather than asking again without end.
TEST(StopThenSilence, TheDumpEndsIncompleteAfterOneMoreRequest)
{
    Scratch scratch;
    fs::path out = scratch.path() / "out.bin";
    Bytes image = sample(6 * rs::kPayloadMax + 100);
    rs::MemoryImage source(image);
    std::atomic<pid_t> pid{-1};
    std::atomic<bool> stopped{false}, released{false};
    Unit unit;
    unit.options.image = &source;
    unit.hooks.on_ack = [&](uint64_t frame, uint8_t ack, uint64_t) {
        if (ack == rs::kOk && frame == 2 && !stopped.exchange(true)) {
            usleep(300000);
            kill(pid, SIGSTOP);
            while (!released) // the link says nothing more
                usleep(10000);
        }
    };
    unit.start();
    kit::Options o = tool(unit.port(), {out.string()});
    o.watchdog_ms += 11000 + 21000; // the stop, two frame timeouts and the pause between
    Child child(o);
    pid = child.pid();
    ASSERT_TRUE(child.out().wait_for(kMenu, 1, kWaitMs));
    child.send_keys("4\x1b");
    child.close_keys();
    for (int waited = 0; !stopped && waited < kWaitMs; waited += 10)
        usleep(10000);
    ASSERT_TRUE(stopped);
    sleep(11); // longer than the frame timeout
    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    int st = child.wait_exit(60000);
    released = true;
    ASSERT_NE(st, -1) << child.out().text();
    EXPECT_TRUE(exited_with(st, 1)) << child.out().text() << child.err().text();
    const std::string text = child.out().text();
    EXPECT_NE(text.find("Error: Dump incomplete"), std::string::npos) << text;
    Bytes kept = read_file(out);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.end(), image.begin())) << kept.size();
}

} // namespace
