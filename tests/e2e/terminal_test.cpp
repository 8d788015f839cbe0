// The keyboard on a real terminal: the tool's standard input is the slave
// side of a pseudo-terminal in its ordinary (line-by-line, echoing) settings,
// as a user's terminal would be, and is the tool's controlling terminal, so
// Ctrl+C typed there interrupts it.
#include "harness.h"
#include "terminal_check.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

class Keyboard {
public:
    Keyboard()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
            ::ptsname_r(master_, name, sizeof name) != 0) {
            ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
            return;
        }
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::tcgetattr(slave_, &original_);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    ~Keyboard()
    {
        ::close(slave_);
        ::close(master_);
    }
    int terminal() const { return slave_; }
    const termios &original() const { return original_; }
    termios now() const
    {
        termios t{};
        ::tcgetattr(slave_, &t);
        return t;
    }
    void type(const std::string &keys)
    {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // Waits (with a deadline) until the tool has put the terminal into single-key mode.
    bool wait_single_keys() { return kit::wait_keys_mode(slave_, 10000); }
    // What the terminal showed: echoed keys would be here (the tool's own
    // output goes to a pipe).
    std::string shown()
    {
        std::string s;
        char buf[256];
        ssize_t r;
        while ((r = ::read(master_, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<std::size_t>(r));
        return s;
    }

private:
    int master_ = -1, slave_ = -1;
    termios original_{};
};

Launch on_terminal(const Keyboard &kb, const Unit &unit, const std::string &out)
{
    Launch l;
    l.args = {out};
    l.port = unit.port();
    l.stdin_fd = kb.terminal();
    l.controlling_terminal = true;
    return l;
}

// Single keys without Enter and without echo; an arrow key is two codes,
// neither a menu key; Esc quits; the pause waits for a key; and the terminal
// is as it was afterwards.
TEST(Terminal, SingleKeysArrowEscAndPause)
{
    TempDir dir;
    Keyboard kb;
    Unit unit;
    unit.start();
    Process tool(on_terminal(kb, unit, dir / "out.bin"));

    ASSERT_TRUE(kb.wait_single_keys());
    kb.type("3"); // no Enter
    ASSERT_TRUE(tool.wait_output(">> Checking OK!\n"));
    ASSERT_TRUE(tool.wait_output(kMenu, 2)); // keys typed before it would be discarded
    kb.type("\x1b[A");                       // cursor up
    ASSERT_TRUE(tool.wait_output(">> Unknown Key!\n", 2));
    kb.type("\x1b");
    ASSERT_TRUE(tool.wait_output(kit::kPausePrompt));
    // Give a pause that does not wait the time to end the tool.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(tool.running()) << "the pause must wait for a key";
    kb.type("x");
    Finished r = tool.finish();
    unit.stop();

    Expect want;
    want.menu().text(">> Sending Check-Command!\n>> Checking OK!\n");
    want.menu().text(">> Unknown Key!\n").menu().text(">> Unknown Key!\n");
    want.menu().pause();
    EXPECT_TRUE(want.matches(r.out));
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(hex(unit.received()), "F3");
    EXPECT_EQ(kb.shown(), "") << "keys were echoed";
    EXPECT_TRUE(kit::same_terminal(kb.now(), kb.original()));
}

// The state letter of a process in /proc (R, S, T for stopped, ...).
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

bool wait_state(pid_t pid, char state)
{
    for (int i = 0; i < 400; ++i) {
        if (process_state(pid) == state)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// Ctrl+Z, the shell putting its own line-by-line settings back, then fg: the
// tool takes single keys again without Enter.
TEST(Terminal, SingleKeysAgainAfterStopAndContinue)
{
    TempDir dir;
    Keyboard kb;
    Unit unit;
    unit.start();
    Process tool(on_terminal(kb, unit, dir / "out.bin"));
    ASSERT_TRUE(kb.wait_single_keys());
    ASSERT_TRUE(tool.wait_output(kMenu));

    // SIGSTOP stands in for Ctrl+Z's SIGTSTP, which the kernel does not act on
    // in the tool's own session (an orphaned process group).
    ASSERT_EQ(::kill(tool.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_state(tool.pid(), 'T'));
    ASSERT_EQ(::tcsetattr(kb.terminal(), TCSANOW, &kb.original()), 0); // what a shell does
    ASSERT_EQ(::kill(tool.pid(), SIGCONT), 0);
    ASSERT_TRUE(kb.wait_single_keys()) << "single keys not set again after SIGCONT";
    kb.type("3"); // no Enter
    ASSERT_TRUE(tool.wait_output(">> Checking OK!\n"));
    ASSERT_TRUE(tool.wait_output(kMenu, 2));
    kb.type("\x1b");
    ASSERT_TRUE(tool.wait_output(kit::kPausePrompt));
    kb.type("x");
    Finished r = tool.finish();
    unit.stop();
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(hex(unit.received()), "F3");
    EXPECT_TRUE(kit::same_terminal(kb.now(), kb.original()));
}

// A 4 pressed again while a dump runs (a key pressed twice by accident) must
// not start a second dump that appends a second copy of the disc.
TEST(Terminal, KeysTypedDuringADumpAreDiscarded)
{
    TempDir dir;
    const std::string out = dir / "out.bin";
    const auto img = sample(3 * rs::kPayloadMax, 9);
    rs::MemoryImage image(img);
    Keyboard kb;
    Unit unit;
    unit.options.image = &image;
    unit.hooks.on_ack = [&](std::uint64_t frame, std::uint8_t, std::uint64_t) {
        if (frame == 0)
            kb.type("4"); // while the dump runs
    };
    unit.start();
    Process tool(on_terminal(kb, unit, out));
    ASSERT_TRUE(kb.wait_single_keys());
    kb.type("4");
    ASSERT_TRUE(tool.wait_output(kMenu, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a second dump would start now
    kb.type("\x1b");
    ASSERT_TRUE(tool.wait_output(kit::kPausePrompt));
    kb.type("x");
    Finished r = tool.finish();
    unit.stop();
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(hex(unit.received()), "F4 F0 F0 F0");
    EXPECT_TRUE(same_bytes(read_file(out), img));
}

// Progress on a user's screen: each ">> MB received: N!" replaces the one
// before it (a carriage return instead of the line break), and whatever comes
// next, a rejected frame's line or the end of the dump, starts on a line of
// its own. On a pipe nothing changes: a line per frame. The two outputs are
// the same text but for that.
// trawler OUT against the unit, its output on a pseudo-terminal (a screen)
// or on a pipe.
kit::Options tool_on(const std::string &out, const Unit &unit, bool screen)
{
    kit::Options o;
    o.program = trawler_path();
    o.args = {out};
    o.env = {{"TRAWLER_PORT", unit.port()}};
    o.output_terminal = screen;
    return o;
}

TEST(Terminal, ProgressInPlaceOnAScreenALinePerFrameOnAPipe)
{
    constexpr std::uint64_t P = rs::kPayloadMax;
    const auto img = sample(3 * P + 5, 4);
    rs::MemoryImage image(img);
    std::string shown[2];
    for (bool screen : {false, true}) {
        SCOPED_TRACE(screen ? "screen" : "pipe");
        TempDir dir;
        Unit unit;
        unit.options.image = &image;
        unit.options.dump.faults.push_back(rs::parse_fault("bad-a,frame=1"));
        unit.start();
        kit::Child child(tool_on(dir / "disc.bin", unit, screen));
        child.send_keys("4\x1b");
        child.close_keys();
        int st = child.wait_exit(20000);
        unit.stop();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << kit::describe_status(st);
        shown[screen] = child.out().text();
    }
    Expect want;
    want.menu()
        .text(kDumpStart)
        .progress(P)
        .checkbyte(img[P] ^ 0xFF, img[P], img[2 * P - 1], img[2 * P - 1], P)
        .progress(2 * P)
        .progress(3 * P)
        .progress(3 * P + 5)
        .done(img, 4, 1, true)
        .menu()
        .pause();
    EXPECT_TRUE(want.matches(shown[0])) << shown[0];
    // On the screen: a progress line ends in a carriage return, and a line
    // break comes before the next text that is not progress. The time the
    // dump took is the one figure that differs between the runs.
    auto timeless = [](const std::string &text) {
        return std::regex_replace(text, std::regex(">> Time: [^\n]*"), ">> Time: T");
    };
    std::string screen = timeless(shown[0]);
    screen = std::regex_replace(screen, std::regex("(>> MB received: [0-9]+!)\n"), "$1\r");
    screen = std::regex_replace(screen, std::regex("\r(?!>> MB received: )"), "\r\n");
    EXPECT_EQ(timeless(shown[1]), screen);
    EXPECT_NE(shown[1].find(">> MB received: 0!\r\n>> Checkbyte Error"), std::string::npos)
        << shown[1];
}

// On a user's screen the progress stands there while the dump runs, not only
// once a line break comes; and a transfer that fails after it (the adapter
// pulled out) says so on a line of its own.
TEST(Terminal, ProgressShownWhileTheDumpRunsAndAReadErrorOnALineOfItsOwn)
{
    const auto img = sample(3 * rs::kPayloadMax, 6);
    rs::MemoryImage image(img);
    TempDir dir;
    std::atomic<bool> seen{false};
    Unit unit;
    unit.options.image = &image;
    unit.options.dump.faults.push_back(rs::parse_fault("hangup,frame=1,bytes=5000"));
    unit.hooks.on_ack = [&](std::uint64_t frame, std::uint8_t, std::uint64_t) {
        // The next frame waits until the test has seen the progress.
        for (int waited = 0; frame == 0 && !seen && waited < 20000; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    unit.start();
    kit::Child child(tool_on(dir / "disc.bin", unit, true));
    child.send_keys("4\x1b");
    child.close_keys();
    EXPECT_TRUE(child.out().wait_for(">> MB received: 0!\r", 1, 10000)) << child.out().text();
    seen = true;
    int st = child.wait_exit(20000);
    unit.stop();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << kit::describe_status(st);
    EXPECT_NE(child.out().text().find(">> MB received: 0!\r\nError: Read Error. Closing\n"),
              std::string::npos)
        << child.out().text();
}

} // namespace
} // namespace e2e
