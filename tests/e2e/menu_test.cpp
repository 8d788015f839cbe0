// The menu through the real tool: each command with each kind of reply, the
// keys that send nothing, and the start-up paths.
#include "harness.h"

#include <fcntl.h>
#include <unistd.h>

namespace e2e {
namespace {

struct Command {
    char key;
    const char *code; // on the wire
    const char *sending;
    const char *done;
};
const Command kCommands[] = {
    {'1', "FA", ">> Sending ReadBuffer-Command!\n", ">> ReadBuffer was set!\n"},
    {'2', "FB", ">> Sending SlotBuffer-Command!\n", ">> SlotBuffer was set!\n"},
    {'3', "F3", ">> Sending Check-Command!\n", ">> Checking OK!\n"},
    {'7', "F7", ">> Sending Restart-Command!\n", ">> Restart OK!\n"},
    {'8', "F8", ">> Sending Return-To-Loader-Command!\n", ">> Shutdown OK!\n"},
};

enum class Shown { kDone, kRetry, kNothing };

// Every command key in turn, all answered the same way. A second reply byte
// must be purged before the next command: otherwise the next command would
// take it for its own reply and print the other line.
TEST(Menu, EachCommandWithEachKindOfReply)
{
    const struct {
        const char *reply;
        Shown shown;
    } cases[] = {
        {"ok", Shown::kDone},     {"retry", Shown::kRetry}, {"55", Shown::kNothing},
        {"f1,f0", Shown::kRetry}, {"f0,f1", Shown::kDone},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("reply ") + c.reply);
        TempDir dir;
        Unit unit;
        rs::parse_reply(std::string("all=") + c.reply, unit.options.replies);
        unit.start();
        std::string keys, wire;
        Expect want;
        for (const Command &cmd : kCommands) {
            keys += cmd.key;
            wire += wire.empty() ? cmd.code : std::string(" ") + cmd.code;
            want.menu().text(cmd.sending);
            if (c.shown == Shown::kDone)
                want.text(cmd.done);
            if (c.shown == Shown::kRetry)
                want.text(">> Something wrong -> Retry!\n");
        }
        want.menu().pause();
        Finished r = run_tool(unit, {dir / "out.bin"}, keys + "\x1b");
        unit.stop();
        EXPECT_TRUE(want.matches(r.out));
        EXPECT_TRUE(r.exited(0));
        EXPECT_EQ(hex(unit.received()), wire);
        EXPECT_FALSE(exists(dir / "out.bin"));
    }
}

// A unit that answers Check with nothing and then hangs up the link.
void hang_up_at_check(Unit &unit)
{
    rs::parse_reply("check=none", unit.options.replies);
    unit.hooks.on_command = [&unit](std::uint8_t cmd) {
        if (cmd == rs::kCmdCheck)
            unit.hang_up_now();
    };
}

// No reply at all: the tool waits without limit, until the link fails. After
// that, commands fail at once with the device link's messages and send nothing.
TEST(Menu, CommandWithoutReplyWaitsUntilTheLinkFails)
{
    TempDir dir;
    Unit unit;
    hang_up_at_check(unit);
    unit.start();
    Finished r = run_tool(unit, {dir / "out.bin"}, "31\x1b");
    unit.stop();
    Expect want;
    want.menu().text(">> Sending Check-Command!\nError: Read Error. Closing\n");
    want.menu().text(">> Sending ReadBuffer-Command!\nError: Write Error. Closing.\nError: Read "
                     "Error. Closing\n");
    want.menu().pause();
    EXPECT_TRUE(want.matches(r.out));
    EXPECT_TRUE(r.exited(1)) << "the link failed and closed the adapter";
    EXPECT_EQ(hex(unit.received()), "F3");
}

// The Dump key after the adapter closed: its texts are what they always were,
// but a dump that sent nothing and received nothing is not recorded, and the
// image made at start-up and never written to is gone at the end.
TEST(Menu, DumpKeyAfterTheAdapterClosedRecordsNoDump)
{
    TempDir dir;
    const std::string out = dir / "out.bin";
    Unit unit;
    hang_up_at_check(unit);
    unit.start();
    Finished r = run_tool(unit, {out}, "34\x1b");
    unit.stop();
    Expect want;
    want.menu().text(">> Sending Check-Command!\nError: Read Error. Closing\n");
    want.menu().text(">> Sending Dump-Command!\nError: Write Error. Closing.\nError: Read "
                     "Error. Closing\n");
    want.text(">> Dumping data!\nError: Read Error. Closing\n").incomplete(0).done({}, 0, 0, false);
    want.menu().pause();
    EXPECT_TRUE(want.matches(r.out)) << r.out;
    EXPECT_TRUE(r.exited(1));
    EXPECT_EQ(hex(unit.received()), "F3");
    EXPECT_FALSE(exists(out + ".log"));
    EXPECT_FALSE(exists(out));
}

TEST(Menu, KeysThatSendNothing)
{
    TempDir dir;
    Unit unit;
    unit.start();
    // 5: nothing; 6: the notice; others unknown; the end of input acts as Esc.
    Finished r = run_tool(unit, {dir / "out.bin"}, "56a09\r");
    unit.stop();
    Expect want;
    want.menu().menu().text(">> Sorry! Not working yet! Use 'B' on Console!\n");
    for (int i = 0; i < 4; ++i)
        want.menu().text(">> Unknown Key!\n");
    want.menu().pause();
    EXPECT_TRUE(want.matches(r.out));
    EXPECT_TRUE(r.exited(0));
    EXPECT_EQ(hex(unit.received()), "");
}

TEST(Startup, WithoutAFileArgumentOnlyTheUsageAndThePause)
{
    Unit unit;
    unit.start();
    Finished r = run_tool(unit, {}, "");
    unit.stop();
    EXPECT_TRUE(
        Expect().text(">> No file parameter!\n>> Usage: TRAWLER [file]\n").pause().matches(r.out));
    EXPECT_TRUE(r.exited(2));
    EXPECT_EQ(unit.stats.bytes_received, 0u);
}

// An unknown option is a usage error before anything else: nothing on
// standard output, the reason and the usage on standard error, status 2, the
// port not opened and no file of that name made.
TEST(Startup, UnknownOptionEndsWithStatusTwoWithoutOpeningThePort)
{
    TempDir dir;
    Unit unit;
    unit.start();
    for (const std::string &bad : {std::string("--bogus"), std::string("-x")}) {
        SCOPED_TRACE(bad);
        Finished r =
            run_tool(unit, {bad, dir / "out.bin"}, ""); // keys unread would be a broken pipe
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("unknown option: " + bad + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Usage: trawler"), std::string::npos) << r.err;
        EXPECT_TRUE(r.exited(2));
        EXPECT_FALSE(exists(bad));
        EXPECT_FALSE(exists(dir / "out.bin"));
    }
    // The port was never opened: another tool can take it at once.
    Finished r = run_tool(unit, {"--", dir / "out.bin"}, "3\x1b");
    unit.stop();
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_EQ(hex(unit.received()), "F3");
}

TEST(Startup, ASecondArgumentIsIgnored)
{
    TempDir dir;
    Unit unit;
    unit.start();
    Finished r = run_tool(unit, {dir / "out.bin", dir / "other.bin"}, "3\x1b");
    unit.stop();
    EXPECT_TRUE(Expect()
                    .menu()
                    .text(">> Sending Check-Command!\n>> Checking OK!\n")
                    .menu()
                    .pause()
                    .matches(r.out));
    EXPECT_TRUE(r.exited(0));
}

// The port is the tool's alone: a second tool fails to connect while the
// first holds it, and the first goes on working.
TEST(Startup, ASecondToolCannotShareThePort)
{
    TempDir dir;
    Unit unit;
    unit.start();
    int keys[2];
    ASSERT_EQ(::pipe2(keys, O_CLOEXEC), 0);
    Launch first;
    first.args = {dir / "a.bin"};
    first.port = unit.port();
    first.stdin_fd = keys[0];
    Process one(first);
    ::close(keys[0]);
    ASSERT_TRUE(one.wait_output(kMenu));

    Launch second = first;
    second.stdin_fd = -1;
    second.args = {dir / "b.bin"};
    Finished two = Process(second).finish();
    EXPECT_TRUE(Expect().text(kit::kConnectError).matches(two.out));
    EXPECT_TRUE(two.exited(1));

    ASSERT_EQ(::write(keys[1], "3\x1b", 2), 2);
    ::close(keys[1]);
    Finished r = one.finish();
    unit.stop();
    EXPECT_TRUE(Expect()
                    .menu()
                    .text(">> Sending Check-Command!\n>> Checking OK!\n")
                    .menu()
                    .pause()
                    .matches(r.out));
    EXPECT_EQ(hex(unit.received()), "F3");
}

} // namespace
} // namespace e2e
