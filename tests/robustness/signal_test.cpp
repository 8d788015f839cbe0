// SIGINT (typed as Ctrl+C on the tool's terminal), SIGTERM and SIGHUP at the
// menu, while the tool waits for a reply, and in the middle of a dump: the
// terminal and the serial port are left as they were, the output file holds every payload that was
// acknowledged, and the process ends by that signal.
#include "robust.h"

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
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
};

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
    Scratch scratch;
    fs::path out = scratch.path() / "out.bin";
    Bytes image = sample(8 * rs::kPayloadMax);
    const uint64_t stop_after = 3; // frames acknowledged before the signal, mid-dump

    Gate gate;
    std::atomic<uint64_t> acked{0};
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
    if (c.at == Moment::MidDump) {
        EXPECT_EQ(acked, stop_after * rs::kPayloadMax);
        EXPECT_EQ(read_file(out), Bytes(image.begin(), image.begin() + (long)acked));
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
