// Bad input to the real trawler binary: output paths it cannot use from the
// start (refused at once) or that break during a session (refused frame by
// frame until mended), TRAWLER_PORT naming something that is no serial port,
// and keys of every kind. Each case: a clear message, no crash, an exit
// status that says how it ended, and nothing lost from the output file.
#include "robust.h"

#include "expect.h"

#include <fcntl.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace robust;
using kit::Child;
using kit::Keys;

namespace {

const uid_t kNobody = 65534;

// ------------------------------------------------------------ output paths

std::string long_name(char c, size_t n)
{
    return std::string(n, c);
}

// A FILE that cannot be written when the tool starts: refused at once with the
// reason and status 2, before the adapter is used; nothing is made.
struct RefusedCase {
    const char *name;
    std::function<fs::path(const fs::path &dir)> setup; // gives the output path
    const char *reason;
    bool as_user = false; // run as an unprivileged user
};

const RefusedCase kRefusedCases[] = {
    {"OutputIsAFolder",
     [](const fs::path &d) {
         fs::create_directory(d / "out");
         return d / "out";
     },
     "Is a directory"},
    {"FolderMissing", [](const fs::path &d) { return d / "not yet" / "out.bin"; },
     "No such file or directory"},
    {"NameTooLong", [](const fs::path &d) { return d / (long_name('x', 300) + ".bin"); },
     "File name too long"},
    {"PathLongerThanTheSystemTakes",
     [](const fs::path &d) {
         fs::path p = d;
         for (int i = 0; i < 20; i++)
             p /= long_name('x', 250);
         return p / "out.bin";
     },
     "File name too long"},
    {"NoWritePermission",
     [](const fs::path &d) {
         fs::create_directory(d / "locked");
         fs::permissions(d / "locked", fs::perms(0555));
         return d / "locked" / "out.bin";
     },
     "Permission denied", true},
    // Refused rather than waited for: nothing would ever read the dump.
    {"PipeWithoutAReader",
     [](const fs::path &d) {
         mkfifo((d / "out.fifo").c_str(), 0600);
         return d / "out.fifo";
     },
     "No such device or address"},
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

// Runs trawler as nobody where the case asks for it and the test runs as root.
void as_user(kit::Options *o, const Scratch &scratch, const std::string &port)
{
    // The user may not reach the build folder: it runs a copy from here.
    fs::path copy = scratch.path() / "trawler";
    fs::copy_file(TRAWLER_BIN, copy);
    fs::permissions(copy, fs::perms(0755));
    o->program = copy.string();
    o->uid = kNobody;
    ASSERT_EQ(chown(port.c_str(), kNobody, (gid_t)-1), 0);
}

bool permissions_enforced()
{
    return geteuid() == 0 || access("/", W_OK) != 0;
}

class RefusedAtStart : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAtStart, ReasonAndStatusTwoBeforeTheAdapter)
{
    const RefusedCase &c = GetParam();
    if (c.as_user && !permissions_enforced())
        GTEST_SKIP() << "permissions are not enforced for this user";
    Scratch scratch;
    fs::path out = c.setup(scratch.path());
    std::error_code ec;
    const fs::file_type was = fs::symlink_status(out, ec).type();
    rs::MemoryImage source(sample(1000));
    Unit unit;
    unit.options.image = &source;
    unit.start();
    // No keys: it must not get as far as reading one.
    kit::Options o = tool(unit.port(), {out.string()}, Keys::Null);
    if (c.as_user && geteuid() == 0)
        as_user(&o, scratch, unit.port());
    Child child(o);
    int st = child.wait_exit(kWaitMs);
    unit.stop();

    EXPECT_TRUE(exited_with(st, 2)) << kit::describe_status(st);
    EXPECT_EQ(child.out().text(), ""); // no menu, no pause
    EXPECT_EQ(child.err().text(),
              "trawler: " + out.string() + ": cannot be written: " + c.reason + "\n");
    EXPECT_TRUE(unit.received().empty()) << kit::hex(unit.received());
    EXPECT_EQ(fs::symlink_status(out, ec).type(), was); // nothing made, nothing removed
    EXPECT_FALSE(fs::exists(out.string() + ".log", ec));
}

INSTANTIATE_TEST_SUITE_P(BadInput, RefusedAtStart, testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A FILE that could be written at the start and cannot be when the dump
// comes (broken when the Dump command arrives): each frame is refused and
// asked for again, said once with the way out, until the cause is mended;
// the image is then exact. One that nobody mends ends with the link.
struct BrokenCase {
    const char *name;
    // Makes what the case needs below dir; gives the output path.
    std::function<fs::path(const fs::path &dir)> setup;
    std::function<void(const fs::path &dir)> do_break;
    const char *reason; // what standard error says about it
    // Mends the path after the first rejection; null: nobody does.
    std::function<void(const fs::path &dir)> mend;
    bool as_user = false;
    bool watched = true; // false: the path is a folder for a while, which has a size of its own
};

const BrokenCase kBrokenCases[] = {
    {"FileBecomesAFolder", [](const fs::path &d) { return d / "out"; },
     [](const fs::path &d) {
         fs::remove(d / "out");
         fs::create_directory(d / "out");
     },
     "Is a directory", [](const fs::path &d) { fs::remove(d / "out"); }, false, false},
    {"FolderRemoved",
     [](const fs::path &d) {
         fs::create_directory(d / "dumps");
         return d / "dumps" / "out.bin";
     },
     [](const fs::path &d) { fs::remove_all(d / "dumps"); }, "No such file or directory",
     [](const fs::path &d) { fs::create_directory(d / "dumps"); }},
    {"PermissionTakenAway",
     [](const fs::path &d) {
         fs::create_directory(d / "dumps");
         fs::permissions(d / "dumps", fs::perms(0777));
         return d / "dumps" / "out.bin";
     },
     [](const fs::path &d) { fs::permissions(d / "dumps" / "out.bin", fs::perms(0444)); },
     "Permission denied",
     [](const fs::path &d) { fs::permissions(d / "dumps" / "out.bin", fs::perms(0666)); }, true},
    {"FolderRemovedForGood",
     [](const fs::path &d) {
         fs::create_directory(d / "dumps");
         return d / "dumps" / "out.bin";
     },
     [](const fs::path &d) { fs::remove_all(d / "dumps"); }, "No such file or directory", nullptr},
};

void PrintTo(const BrokenCase &c, std::ostream *os)
{
    *os << c.name;
}

class BrokenMidSession : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenMidSession, RefusedUntilMendedNothingLost)
{
    const BrokenCase &c = GetParam();
    if (c.as_user && !permissions_enforced())
        GTEST_SKIP() << "permissions are not enforced for this user";
    Scratch scratch;
    fs::path out = c.setup(scratch.path());
    Bytes image = sample(rs::kPayloadMax + 1000);

    rs::MemoryImage source(image); // outlives the unit that serves it
    Unit unit;
    unit.options.image = &source;
    if (c.watched)
        unit.watch_path = out.string(); // at each 0xF0 the file holds what it acknowledges
    std::atomic<bool> held_at_start{false};
    unit.hooks.on_command = [&](uint8_t cmd) {
        if (cmd != 0xF4)
            return;
        std::error_code ec;
        held_at_start = fs::is_regular_file(out, ec);
        c.do_break(scratch.path());
    };
    std::atomic<int> rejections{0};
    unit.hooks.on_ack = [&](uint64_t, uint8_t ack, uint64_t) {
        if (ack != rs::kRetry || rejections++)
            return;
        if (c.mend)
            c.mend(scratch.path());
        else
            unit.pty().hang_up(); // nothing more can come of this dump
    };
    unit.start();

    kit::Options o = tool(unit.port(), {out.string()});
    if (c.as_user && geteuid() == 0)
        as_user(&o, scratch, unit.port());
    Child child(o);
    child.send_keys("4\x1b "); // dump, then Esc, then a key for the pause
    int st = child.wait_exit(kWaitMs);
    std::string text = child.out().text();
    unit.stop();

    EXPECT_TRUE(held_at_start) << "the image is made at start-up";
    EXPECT_TRUE(exited_with(st, c.mend ? 0 : 1)) << text;
    EXPECT_TRUE(unit.file_violations.empty()) << kit::join(unit.file_violations);
    EXPECT_NE(text.find("Error: Problem creating file\n"), std::string::npos) << text;
    const std::string err = child.err().text();
    EXPECT_NE(err.find("trawler: " + out.string() + ": " + c.reason + "\n"), std::string::npos)
        << err;
    // Said once, at the first refused frame, with the way out.
    const std::string retry = "until the file can be created; Ctrl+C stops the dump\n";
    EXPECT_NE(err.find(retry), std::string::npos) << err;
    EXPECT_EQ(err.find(retry), err.rfind(retry)) << err;
    EXPECT_GE(rejections, 1);
    std::error_code ec;
    if (c.mend) { // once mended, the frame came again and nothing was lost
        EXPECT_EQ(read_file(out), image);
        // The summary counts the resent frame once, and its fingerprints are
        // those of the image.
        kit::Expect want;
        want.menu()
            .text(kit::kDumpStart)
            .text("Error: Problem creating file\n")
            .progress(rs::kPayloadMax)
            .progress(image.size());
        want.done(image, 2, 1, true).menu().pause();
        EXPECT_TRUE(want.matches(text)) << text;
        EXPECT_EQ(kit::hex(unit.received()), "F4 F1 F0 F0");
    } else {
        EXPECT_NE(text.find("Error: Dump incomplete, no end frame came: 0 bytes saved\n"),
                  std::string::npos)
            << text;
        EXPECT_FALSE(fs::exists(out, ec));
    }
}

INSTANTIATE_TEST_SUITE_P(BadInput, BrokenMidSession, testing::ValuesIn(kBrokenCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Names a file system takes and the tool must too; a file that held bytes
// before is appended to.
struct GoodPathCase {
    const char *name;
    std::function<fs::path(const fs::path &dir)> setup;
};

const GoodPathCase kGoodPathCases[] = {
    {"SpacesAndUtf8",
     [](const fs::path &d) {
         fs::create_directory(d / "my dumps");
         return d / "my dumps" / "Zelda – Wind Waker (ü) 💿.iso";
     }},
    {"LongPathWithinLimit",
     [](const fs::path &d) {
         fs::path p = d;
         while (p.native().size() + 251 + 201 < 4000)
             p /= long_name('d', 250);
         fs::create_directories(p);
         p /= long_name('f', 4000 - p.native().size() - 5) + ".iso";
         return p; // 4000 bytes: near the most a path may have
     }},
    {"ExistingFileAppendedTo",
     [](const fs::path &d) {
         write_file(d / "out.bin", sample(1000, 99));
         return d / "out.bin";
     }},
};

void PrintTo(const GoodPathCase &c, std::ostream *os)
{
    *os << c.name;
}

class OutputPath : public testing::TestWithParam<GoodPathCase> {};

TEST_P(OutputPath, TakenAsItIs)
{
    const GoodPathCase &c = GetParam();
    Scratch scratch;
    fs::path out = c.setup(scratch.path());
    std::error_code ec;
    Bytes before = fs::is_regular_file(out, ec) ? read_file(out) : Bytes{};
    Bytes image = sample(rs::kPayloadMax + 1000);
    rs::MemoryImage source(image);
    Unit unit;
    unit.options.image = &source;
    unit.watch_path = out.string();
    unit.start();
    Child child(tool(unit.port(), {out.string()}));
    child.send_keys("4\x1b ");
    int st = child.wait_exit(kWaitMs);
    std::string text = child.out().text();
    unit.stop();

    // A file that held bytes before is not the disc's image: status 1.
    EXPECT_TRUE(exited_with(st, before.empty() ? 0 : 1)) << text;
    EXPECT_TRUE(unit.file_violations.empty()) << kit::join(unit.file_violations);
    EXPECT_EQ(text.find("Error: "), std::string::npos) << text;
    EXPECT_NE(text.find("\n>> Dumping done!\n"), std::string::npos) << text;
    Bytes want = before;
    want.insert(want.end(), image.begin(), image.end());
    EXPECT_EQ(read_file(out), want);
}

INSTANTIATE_TEST_SUITE_P(BadInput, OutputPath, testing::ValuesIn(kGoodPathCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ TRAWLER_PORT

struct PortCase {
    const char *name;
    std::function<std::string(const fs::path &dir)> port;
    const char *reason;
};

const PortCase kPortCases[] = {
    {"MissingPath", [](const fs::path &d) { return (d / "ttyUSB9").string(); },
     "No such file or directory"},
    {"RegularFile",
     [](const fs::path &d) {
         write_file(d / "a file", sample(100));
         return (d / "a file").string();
     },
     "not a serial port"},
    {"DevNull", [](const fs::path &) { return std::string("/dev/null"); }, "not a serial port"},
    {"Directory", [](const fs::path &d) { return d.string(); }, "Is a directory"},
};

void PrintTo(const PortCase &c, std::ostream *os)
{
    *os << c.name;
}

class PortSetting : public testing::TestWithParam<PortCase> {};

TEST_P(PortSetting, ConnectErrorAndExitOneAtOnce)
{
    const PortCase &c = GetParam();
    Scratch scratch;
    std::string port = c.port(scratch.path());
    std::error_code ec;
    Bytes port_before = fs::is_regular_file(port, ec) ? read_file(port) : Bytes{};
    fs::path out = scratch.path() / "out.bin";

    Child child(tool(port, {out.string()}, Keys::Null));
    int st = child.wait_exit(kWaitMs);

    EXPECT_TRUE(exited_with(st, 1));
    EXPECT_EQ(child.out().text(), kConnectError); // and no pause
    std::string err = child.err().text();
    EXPECT_NE(err.find(port), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(out, ec));
    if (fs::is_regular_file(port, ec)) {
        EXPECT_EQ(read_file(port), port_before); // left as it was
    }
}

INSTANTIATE_TEST_SUITE_P(BadInput, PortSetting, testing::ValuesIn(kPortCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ keys

// What the tool answers to one key when the remote unit says 0xF0 to every
// command and has an empty image to dump.
std::string answer(int key)
{
    switch (key) {
    case '1': return ">> Sending ReadBuffer-Command!\n>> ReadBuffer was set!\n";
    case '2': return ">> Sending SlotBuffer-Command!\n>> SlotBuffer was set!\n";
    case '3': return ">> Sending Check-Command!\n>> Checking OK!\n";
    case '4':
        return ">> Sending Dump-Command!\n>> Dumping data!\n\n>> Dumping done!\n"
               ">> Saved: 0 bytes; frames accepted: 0, sent again: 0\n"
               ">> Time: (time)\n"
               ">> End frame: received\n";
    case '5': return "";
    case '6': return ">> Sorry! Not working yet! Use 'B' on Console!\n";
    case '7': return ">> Sending Restart-Command!\n>> Restart OK!\n";
    case '8': return ">> Sending Return-To-Loader-Command!\n>> Shutdown OK!\n";
    default: return ">> Unknown Key!\n";
    }
}

struct PipeKeysCase {
    const char *name;
    std::string keys; // then the end of input
    std::string expected_out;
    Bytes expected_commands;
};

// A dump's time and rate differ from run to run.
std::string without_times(const std::string &out)
{
    static const std::regex time_line(">> Time: [0-9]+\\.[0-9] s, [0-9]+\\.[0-9]{2} MiB/s");
    return std::regex_replace(out, time_line, ">> Time: (time)");
}

std::vector<PipeKeysCase> pipe_keys_cases()
{
    // Every byte value but Esc, then Esc, then a key for the pause.
    std::string all;
    std::string all_out;
    for (int b = 0; b < 256; b++)
        if (b != 27) {
            all += (char)b;
            all_out += kMenu + answer(b);
        }
    all += "\x1b ";
    all_out += kMenu + kPause;
    // The pause after a closed input does not wait either.
    return {
        {"EveryByteValue", all, all_out, {0xFA, 0xFB, 0xF3, 0xF4, 0xF7, 0xF8}},
        {"EndOfInputAtOnce", "", kMenu + kPause, {}},
        {"EndOfInputAfterKeys",
         "6a",
         kMenu + answer('6') + kMenu + answer('a') + kMenu + kPause,
         {}},
    };
}

void PrintTo(const PipeKeysCase &c, std::ostream *os)
{
    *os << c.name;
}

class PipeKeys : public testing::TestWithParam<PipeKeysCase> {};

TEST_P(PipeKeys, EachByteIsAKeyAndTheEndQuits)
{
    const PipeKeysCase &c = GetParam();
    Scratch scratch;
    Unit unit;
    unit.start();
    Child child(tool(unit.port(), {(scratch.path() / "out.bin").string()}));
    child.send_keys(c.keys);
    child.close_keys();
    int st = child.wait_exit(kWaitMs);

    EXPECT_TRUE(exited_zero(st));
    EXPECT_EQ(without_times(child.out().text()), c.expected_out);
    EXPECT_EQ(unit.commands(), c.expected_commands);
}

INSTANTIATE_TEST_SUITE_P(BadInput, PipeKeys, testing::ValuesIn(pipe_keys_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// On a terminal: escape sequences, long, broken and holding digits, are two
// unknown keys each; no byte inside one acts as a menu key or quits.
TEST(TerminalKeys, EscapeSequencesLongAndBrokenAreNeverMenuKeys)
{
    Scratch scratch;
    Unit unit;
    unit.start();
    Child child(tool(unit.port(), {(scratch.path() / "out.bin").string()}, Keys::Terminal));
    termios before;
    ASSERT_EQ(tcgetattr(child.terminal_fd(), &before), 0);
    ASSERT_TRUE(wait_keys_mode(child.terminal_fd()));

    std::string very_long = "\x1b[";
    for (int i = 0; i < 600; i++)
        very_long += "1;";
    very_long += "4~";
    const std::string sequences[] = {
        very_long,   // far longer than any key sends
        "\x1b[4~",   // End: a '4' inside
        "\x1b[1;5D", // Ctrl+Left
        "\x1bO8",    // SS3 with an '8'
        "\x1b"
        "1",        // Alt+1
        "\x1b[1;5", // broken off: nothing more comes
        "\x1b[",    // broken off right after the bracket
    };
    size_t unknown = 0;
    for (const std::string &seq : sequences) {
        child.send_keys(seq);
        unknown += 2;
        ASSERT_TRUE(child.out().wait_for(">> Unknown Key!\n", unknown, kWaitMs))
            << "after " << seq.size() << " bytes: " << child.out().text();
    }
    child.send_keys("\x1b"); // a lone Esc quits
    ASSERT_TRUE(child.out().wait_for(kit::kPausePrompt, 1, kWaitMs));
    child.send_keys("q");
    int st = child.wait_exit(kWaitMs);

    EXPECT_TRUE(exited_zero(st));
    std::string text = child.out().text();
    EXPECT_EQ(child.out().count(">> Unknown Key!\n"), unknown) << text;
    EXPECT_EQ(text.find(">> Sending"), std::string::npos) << text;
    EXPECT_TRUE(unit.commands().empty());
    termios after;
    ASSERT_EQ(tcgetattr(child.terminal_fd(), &after), 0);
    EXPECT_TRUE(same_terminal(before, after));
}

} // namespace

// ------------------------------------------------------------ standard descriptors

namespace {

struct ClosedRun {
    int wait_status = -1;
    std::string out, err;
};

// Runs trawler OUT on port with descriptor closed_fd closed and the others on
// pipes: keys on standard input, standard output and error read back.
ClosedRun run_with_closed(int closed_fd, const std::string &port, const std::string &out,
                          const std::string &keys)
{
    kit::Options o = tool(port, {out});
    o.closed_fd = closed_fd;
    Child child(o);
    if (closed_fd != 0) // else nothing reads them
        child.send_keys(keys);
    child.close_keys();
    ClosedRun r;
    r.wait_status = child.wait_exit(kWaitMs);
    child.out().wait_end(kWaitMs);
    child.err().wait_end(kWaitMs);
    r.out = child.out().text();
    r.err = child.err().text();
    return r;
}

// Started with standard input, output or error closed (as some launchers
// do): the port must not be opened in its place, or the menu and messages
// would go to the remote unit, or its bytes be read as keys.
TEST(StandardDescriptors, AClosedOneIsNeverThePort)
{
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
        Scratch scratch;
        Unit unit;
        unit.start();
        ClosedRun r =
            run_with_closed(closed, unit.port(), (scratch.path() / "out.bin").string(), "3\x1b");
        unit.stop();
        ASSERT_NE(r.wait_status, -1) << "still running";
        EXPECT_TRUE(exited_zero(r.wait_status)) << r.out << r.err;
        // A closed keyboard has ended before any command; else the Check
        // command alone went to the unit.
        EXPECT_EQ(unit.received(), closed == 0 ? Bytes{} : Bytes{0xF3});
        if (closed != 1) {
            EXPECT_EQ(r.out.rfind(kMenu, 0), 0u) << r.out;
            EXPECT_NE(r.out.find(kPause), std::string::npos) << r.out;
        }
        if (closed != 2) {
            EXPECT_NE(r.err.find("trawler: using port " + unit.port()), std::string::npos) << r.err;
        }
    }
}

} // namespace
