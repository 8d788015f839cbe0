// The entry point and the menu: argument check, keys, commands and replies,
// and the orderly end.
#include "device.h"
#include "menu.h"
#include "output.h"
#include "platform.h"
#include "remote.h"
#include "tool_test.h"
#include "texts.h"

using fake_adapter::Call;
using namespace kit::tool;

namespace {

const std::string &MENU = kit::kMenu;
const std::string &PAUSE = kit::kPause;

class MenuTest : public ToolTest {
protected:
    // Each test in a folder of its own: the tool holds its image for the
    // session, and tests run side by side would otherwise share "out.bin".
    void SetUp() override
    {
        ToolTest::SetUp();
        fthandle = nullptr;
        c_Path = nullptr;
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(dir);
    }

    void TearDown() override
    {
        std::filesystem::current_path(cwd_);
        ToolTest::TearDown();
    }

    // Runs the whole program with the given keys and returns what it printed.
    std::string run(std::vector<int> keys, std::vector<std::string> args = {"trawler", "out.bin"})
    {
        fake_platform::keys.assign(keys.begin(), keys.end());
        arg_storage_ = args;
        std::vector<char *> argv;
        for (auto &a : arg_storage_)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        exit_code_ = trawler_main((int)args.size(), argv.data());
        return testing::internal::GetCapturedStdout();
    }

    // The remote unit answers the n-th command byte with replies[n].
    void answer_commands(std::vector<Bytes> replies)
    {
        fake_adapter::on_write = [replies, n = size_t(0)](const Bytes &) mutable {
            if (n < replies.size())
                fake_adapter::push_bytes(replies[n++]);
        };
    }

    int exit_code_ = -1;
    std::vector<std::string> arg_storage_;
    std::filesystem::path cwd_;
};

TEST_F(MenuTest, WithoutArgumentPrintsUsageAndPausesWithoutTouchingTheAdapter)
{
    EXPECT_EQ(run({}, {"trawler"}), ">> No file parameter!\n>> Usage: TRAWLER [file]\n" + PAUSE);
    EXPECT_EQ(exit_code_, 2);
    EXPECT_EQ(fake_platform::pauses, 1);
    EXPECT_TRUE(fake_adapter::calls.empty());
}

TEST_F(MenuTest, HelpAndVersionAnswerAtOnceWithoutTheAdapter)
{
    struct {
        const char *arg;
        const char *starts_with;
    } cases[] = {
        {"-h", "trawler receives"}, {"--help", "trawler receives"}, {"--version", "trawler "}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.arg);
        fake_adapter::reset();
        fake_platform::reset();
        std::string out = run({}, {"trawler", c.arg});
        EXPECT_EQ(out.rfind(c.starts_with, 0), 0u) << out;
        EXPECT_EQ(exit_code_, 0);
        EXPECT_TRUE(fake_adapter::calls.empty());
        EXPECT_EQ(fake_platform::pauses, 0);
    }
    EXPECT_NE(run({}, {"trawler", "--help"}).find("TRAWLER_PORT"), std::string::npos);
}

// An argument starting with '-' that is no option is a usage error: said on
// standard error with the short usage, status 2, adapter untouched, no pause,
// and no file of that name.
TEST_F(MenuTest, UnknownOptionIsAUsageError)
{
    const std::vector<std::vector<std::string>> cases = {
        {"trawler", "--bogus"},
        {"trawler", "-x"},
        {"trawler", "-"},
        {"trawler", "-hv"},
        {"trawler", "--help=all"},
        {"trawler", "--version2"},
        {"trawler", "out.bin", "--bogus"},
        {"trawler", "--bogus", "--", "out.bin"},
    };
    for (const auto &args : cases) {
        std::string unknown = args[1] == "out.bin" ? args[2] : args[1];
        SCOPED_TRACE(unknown);
        fake_adapter::reset();
        fake_platform::reset();
        testing::internal::CaptureStderr();
        std::string out = run({}, args);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "trawler: unknown option: " + unknown +
                           "\nUsage: trawler [-p PORT] [--dat DAT]... [--] FILE\n"
                           "       trawler --list\n"
                           "       trawler --verify IMAGE... [--dat DAT]...\n"
                           "       trawler -h | --help | --version\n");
        EXPECT_EQ(exit_code_, 2);
        EXPECT_TRUE(fake_adapter::calls.empty());
        EXPECT_EQ(fake_platform::pauses, 0);
        EXPECT_FALSE(std::filesystem::exists(unknown));
    }
}

// "--" ends the options: what follows is the file, whatever it starts with.
TEST_F(MenuTest, DoubleDashEndsTheOptions)
{
    struct {
        std::vector<std::string> args;
        const char *file;
    } cases[] = {
        {{"trawler", "--", "-odd-name.iso"}, "-odd-name.iso"},
        {{"trawler", "--", "--help"}, "--help"},
        {{"trawler", "--", "--"}, "--"},
        {{"trawler", "--", "a.iso", "-b"}, "a.iso"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        fake_adapter::reset();
        fake_platform::reset();
        EXPECT_EQ(run({27}, c.args), MENU + PAUSE);
        EXPECT_EQ(exit_code_, 0);
        EXPECT_STREQ(c_Path, c.file);
        EXPECT_EQ(fake_adapter::ops().front(), "FT_OpenEx");
    }
    fake_platform::reset();
    EXPECT_EQ(run({}, {"trawler", "--"}),
              ">> No file parameter!\n>> Usage: TRAWLER [file]\n" + PAUSE);
    EXPECT_EQ(exit_code_, 2);
}

TEST_F(MenuTest, DumpIntoAFileWhoseNameStartsWithADash)
{
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    Bytes payload = pattern(64);
    RemoteUnit unit{{make_frame(payload), end_frame()}};
    fake_adapter::on_write = [&](const Bytes &) {
        fake_adapter::push_bytes({REPLY_OK}); // the reply to the Dump command, then the frames
        unit.start();
    };
    run({'4', 27}, {"trawler", "--", "-odd-name.iso"});
    std::filesystem::current_path(cwd);
    EXPECT_EQ(exit_code_, 0);
    EXPECT_EQ(read_bytes(dir / "-odd-name.iso"), payload);
}

// The exit status tells how the session ended.
TEST_F(MenuTest, ExitStatusTellsHowTheSessionEnded)
{
    const Bytes payload = pattern(100);
    // What the remote unit does with each Dump command: the whole dump, or
    // one frame then silence.
    enum Dump { Whole, CutShort };
    struct {
        const char *name;
        std::vector<int> keys;
        std::vector<Dump> dumps;
        bool link_fails;
        int status;
    } cases[] = {
        {"EscWithoutDump", {27}, {}, false, 0},
        {"EndOfKeysWithoutDump", {}, {}, false, 0},
        {"WholeDump", {'4', 27}, {Whole}, false, 0},
        {"DumpWithoutEndFrame", {'4', 27}, {CutShort}, false, 1},
        // The whole dump went after the incomplete one's bytes: no image.
        {"IncompleteThenWhole", {'4', '4', 27}, {CutShort, Whole}, false, 1},
        {"WholeThenIncomplete", {'4', '4', 27}, {Whole, CutShort}, false, 1},
        {"IncompleteThenOtherCommand", {'4', '3', 27}, {CutShort}, false, 1},
        {"LinkFailedAndClosed", {'3', 27}, {}, true, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_adapter::reset();
        fake_platform::reset();
        std::filesystem::remove(dir / "out.bin");
        std::vector<Dump> dumps = c.dumps;
        size_t next_dump = 0;
        if (c.link_fails)
            fake_adapter::push_failure(FT_IO_ERROR);
        bool end_after_ack = false;
        fake_adapter::on_write = [&](const Bytes &sent) {
            if (sent.size() == 1 && sent[0] == REPLY_OK && end_after_ack) {
                end_after_ack = false;
                fake_adapter::push_bytes(end_frame());
            }
            if (sent.size() != 1 || sent[0] != CMD_DUMP) {
                if (sent.size() == 1 && sent[0] == CMD_CHECK)
                    fake_adapter::push_bytes({REPLY_OK});
                return;
            }
            fake_adapter::push_bytes({REPLY_OK});
            fake_adapter::push_bytes(make_frame(payload));
            // The end frame once the frame is acknowledged, else the link stays silent.
            end_after_ack = dumps.at(next_dump++) == Whole;
        };
        run(c.keys, {"trawler", out_path()});
        fake_adapter::on_write = nullptr;
        EXPECT_EQ(exit_code_, c.status);
        EXPECT_EQ(next_dump, dumps.size());
    }
}

TEST_F(MenuTest, EscClosesTheAdapterThenPauses)
{
    EXPECT_EQ(run({27}, {"trawler", "first.bin", "second.bin"}), MENU + PAUSE);
    EXPECT_EQ(exit_code_, 0);
    EXPECT_STREQ(c_Path, "first.bin");
    auto ops = fake_adapter::ops();
    std::vector<std::string> tail(ops.end() - 3, ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"FT_Purge", "FT_Purge", "FT_Close"}));
    EXPECT_EQ(fake_platform::pauses, 1);
}

TEST_F(MenuTest, EndOfKeyboardInputEndsLikeEsc)
{
    EXPECT_EQ(run({}), MENU + PAUSE);
    EXPECT_EQ(fake_adapter::ops().back(), "FT_Close");
}

TEST_F(MenuTest, SetupFailureEndsBeforeTheMenuWithoutPause)
{
    fake_adapter::fail["FT_OpenEx"] = FT_DEVICE_NOT_FOUND;
    testing::internal::CaptureStdout();
    char prog[] = "trawler", file[] = "out.bin";
    char *argv[] = {prog, file, nullptr};
    int code = -1;
    try {
        trawler_main(2, argv);
    } catch (const fake_platform::Exit &e) {
        code = e.code;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kit::kConnectError);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(fake_platform::pauses, 0);
}

struct KeyCase {
    const char *name;
    std::vector<int> keys;      // pressed before Esc
    std::vector<Bytes> replies; // what the remote unit answers to each command
    std::string printed;        // between the first menu and the final one
    std::vector<uint8_t> sent;
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.name;
}

class KeyTest : public MenuTest, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyTest, SendsTheCommandAndReportsTheReply)
{
    const KeyCase &c = GetParam();
    answer_commands(c.replies);
    std::vector<int> keys = c.keys;
    keys.push_back(27);
    EXPECT_EQ(run(keys), MENU + c.printed + MENU + PAUSE);
    EXPECT_EQ(fake_adapter::written, c.sent);
}

const std::string UNKNOWN = ">> Unknown Key!\n";

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyTest,
    testing::Values(
        KeyCase{"ReadBufferOk",
                {'1'},
                {{0xF0}},
                ">> Sending ReadBuffer-Command!\n>> ReadBuffer was set!\n",
                {0xFA}},
        KeyCase{"SlotBufferOk",
                {'2'},
                {{0xF0}},
                ">> Sending SlotBuffer-Command!\n>> SlotBuffer was set!\n",
                {0xFB}},
        KeyCase{"CheckOk", {'3'}, {{0xF0}}, ">> Sending Check-Command!\n>> Checking OK!\n", {0xF3}},
        KeyCase{
            "RestartOk", {'7'}, {{0xF0}}, ">> Sending Restart-Command!\n>> Restart OK!\n", {0xF7}},
        KeyCase{"ReturnToLoaderOk",
                {'8'},
                {{0xF0}},
                ">> Sending Return-To-Loader-Command!\n>> Shutdown OK!\n",
                {0xF8}},
        KeyCase{"CheckRetry",
                {'3'},
                {{0xF1}},
                ">> Sending Check-Command!\n>> Something wrong -> Retry!\n",
                {0xF3}},
        KeyCase{"CheckOtherReply", {'3'}, {{0x55}}, ">> Sending Check-Command!\n", {0xF3}},
        KeyCase{"Five", {'5'}, {}, "", {}},
        KeyCase{"Six", {'6'}, {}, ">> Sorry! Not working yet! Use 'B' on Console!\n", {}},
        KeyCase{"Letter", {'a'}, {}, UNKNOWN, {}}, KeyCase{"Zero", {'0'}, {}, UNKNOWN, {}},
        KeyCase{"Nine", {'9'}, {}, UNKNOWN, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Keys typed while a command waited on the remote unit are discarded before
// the next menu (on a terminal; the stand-in keeps them, as a pipe does).
// Keys that do not talk to the remote unit discard nothing.
TEST_F(MenuTest, TypeAheadDiscardedAfterEachCommandOnly)
{
    answer_commands({{0xF0}, {0xF0}, {0xF0}});
    run({'1', '5', '6', 'a', KEY_PREFIX, 72, '3', '8', 27});
    // Unread keys at each discard: after '1', after '3', after '8'.
    EXPECT_EQ(fake_platform::discards, (std::vector<size_t>{8, 2, 1}));
    EXPECT_EQ(fake_adapter::written, (Bytes{0xFA, 0xF3, 0xF8}));
}

TEST_F(MenuTest, TwoCodeKeyGivesTwoUnknownPasses)
{
    EXPECT_EQ(run({KEY_PREFIX, 72, 27}), MENU + UNKNOWN + MENU + UNKNOWN + MENU + PAUSE);
    EXPECT_TRUE(fake_adapter::written.empty());
}

TEST_F(MenuTest, EveryPassPurgesBeforeTheMenu)
{
    run({'5', '6', 27});
    std::vector<Call> purges;
    for (const Call &c : fake_adapter::calls)
        if (c.op == "FT_Purge")
            purges.push_back(c);
    // Two at setup, then receive and transmit before each of the three menus.
    ASSERT_EQ(purges.size(), 8u);
    for (size_t i = 2; i < 8; i += 2) {
        EXPECT_EQ(purges[i].args, std::vector<uint32_t>{FT_PURGE_RX});
        EXPECT_EQ(purges[i + 1].args, std::vector<uint32_t>{FT_PURGE_TX});
    }
}

TEST_F(MenuTest, SecondReplyByteWaitsUntilTheNextPurge)
{
    // The 0xF1 after the first reply is purged: the second command reads its own reply.
    answer_commands({{0xF0, 0xF1}, {0xF0}});
    const std::string set = ">> Sending ReadBuffer-Command!\n>> ReadBuffer was set!\n";
    EXPECT_EQ(run({'1', '1', 27}), MENU + set + MENU + set + MENU + PAUSE);
    EXPECT_EQ(fake_adapter::written, (Bytes{0xFA, 0xFA}));
}

TEST_F(MenuTest, DumpIgnoresTheReplyAndRunsTheDump)
{
    std::string path = out_path();
    Bytes payload = pattern(64);
    RemoteUnit unit{{make_frame(payload), end_frame()}};
    fake_adapter::on_write = [&](const Bytes &) {
        fake_adapter::push_bytes({0xF1}); // the reply to the Dump command, then the frames
        unit.start();
    };
    EXPECT_EQ(without_summary(run({'4', 27}, {"trawler", path})),
              MENU +
                  ">> Sending Dump-Command!\n>> Dumping data!\n>> MB received: 0!\n"
                  "\n>> Dumping done!\n" +
                  MENU + PAUSE);
    EXPECT_EQ(fake_adapter::written, (Bytes{0xF4, 0xF0}));
    EXPECT_EQ(read_bytes(path), payload);
}

TEST_F(MenuTest, AfterTheLinkFailsTheMenuGoesOnWithoutTheAdapter)
{
    fake_adapter::push_failure(FT_IO_ERROR);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({'3', '7', '1', 27}),
              MENU + ">> Sending Check-Command!\nError: Read Error. Closing\n" + MENU +
                  ">> Sending Restart-Command!\nError: Write Error. Closing.\n"
                  "Error: Read Error. Closing\n" +
                  MENU +
                  ">> Sending ReadBuffer-Command!\nError: Write Error. Closing.\n"
                  "Error: Read Error. Closing\n" +
                  MENU + PAUSE);
    // Standard error says once, at the first command after, what to do.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "trawler: the adapter was closed after a failed transfer: quit with Esc, "
              "reconnect the adapter and start again\n");
    auto ops = fake_adapter::ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "FT_Close"), 1);
    EXPECT_EQ(ops.back(), "FT_Close"); // the one after the failed read; none at the end
    EXPECT_EQ(exit_code_, 1);
}

// The note that the adapter is closed comes with the first command after the
// failed transfer: a failure on the last command, or followed only by keys
// that send nothing, gets none.
TEST_F(MenuTest, TheClosedNoteComesWithTheNextCommandNotTheFailingOne)
{
    const std::string note = "trawler: the adapter was closed after a failed transfer: quit with "
                             "Esc, reconnect the adapter and start again\n";
    const struct {
        const char *name;
        std::vector<int> keys;
        bool noted;
    } cases[] = {
        {"the failing command is the last", {'3', 27}, false},
        {"keys that send nothing after it", {'3', '5', '6', 'x', 27}, false},
        {"a command after it", {'3', '5', '8', 27}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_adapter::reset();
        fake_platform::reset();
        fake_adapter::push_failure(FT_IO_ERROR);
        testing::internal::CaptureStderr();
        run(c.keys);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.noted ? note : "");
        EXPECT_EQ(exit_code_, 1);
    }
}

} // namespace
