// Several adapters with the same serial number: --list shows them, --port
// (or TRAWLER_PORT) picks one, and without a choice the tool opens none.
#include "device.h"
#include "menu.h"
#include "output.h"
#include "texts.h"
#include "tool_test.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

using namespace kit::tool;
using fake_adapter::adapter_info;

namespace {

class AdapterChoiceTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        // Both globals are cleared so a test does not begin with what an earlier run left in them.
        fthandle = nullptr;
        c_Path = nullptr;
        // The runner's own TRAWLER_PORT is kept so TearDown can put it back, and unsetting it
        // keeps a developer's setting from choosing a port in these tests.
        const char *env = getenv("TRAWLER_PORT");
        if (env)
            saved_env_ = env;
        unsetenv("TRAWLER_PORT");
    }
    void TearDown() override
    {
        // The variable is put back as it was found: set again if it existed, absent otherwise,
        // even after a case that set it.
        if (saved_env_)
            setenv("TRAWLER_PORT", saved_env_->c_str(), 1);
        else
            unsetenv("TRAWLER_PORT");
        ToolTest::TearDown();
    }

    // Runs the whole program with Esc for a key; keeps standard error in err_.
    std::string run(std::vector<std::string> args)
    {
        // A single queued key answers a prompt for one, should the program show it, so the run
        // need not wait for input.
        fake_platform::keys.assign({27});
        arg_storage_ = std::move(args);
        // The pointers point into arg_storage_, a member, so they stay valid for the whole call;
        // the trailing null ends the list as main's argv does.
        std::vector<char *> argv;
        for (auto &a : arg_storage_)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Reset so a status from an earlier run in the same test cannot pass for this one.
        exit_code_ = -1;
        try {
            exit_code_ = trawler_main((int)arg_storage_.size(), argv.data());
        } catch (const fake_platform::Exit &e) {
            exit_code_ = e.code;
        }
        err_ = testing::internal::GetCapturedStderr();
        return testing::internal::GetCapturedStdout();
    }

    // The image path lies in the fixture's directory, so a test can check whether the tool created
    // the file.
    std::string image() { return (dir / "out.bin").string(); }

    int exit_code_ = -1;
    std::string err_;
    std::vector<std::string> arg_storage_;
    std::optional<std::string> saved_env_;
};

// Judged by the lines expected of them: FIRST is free, SECOND is held by process 4242, THIRD is
// held with no holder named.
const AdapterInfo FIRST = adapter_info("/dev/ttyUSB0", "1-2.3");
const AdapterInfo SECOND = adapter_info("/dev/ttyUSB1", "1-2.4", true, "process 4242");
const AdapterInfo THIRD = adapter_info("/dev/ttyUSB4", "3-1", true);

// With several attached and no port given, the tool guesses none: the
// connect message, the adapters on standard error, status 1, no port
// opened and no image made.
TEST_F(AdapterChoiceTest, SeveralAttachedAndNoPortOpensNone)
{
    // Each case pairs the attached adapters with the lines they must produce, in the order they
    // must appear.
    struct Case {
        std::vector<AdapterInfo> attached;
        std::vector<std::string> lines; // on standard error
    };
    const Case cases[] = {
        {{FIRST, SECOND},
         {"  /dev/ttyUSB0  USB 1-2.3  free\n",
          "  /dev/ttyUSB1  USB 1-2.4  held by process 4242\n"}},
        {{FIRST, SECOND, THIRD},
         {"  /dev/ttyUSB0  USB 1-2.3  free\n", "  /dev/ttyUSB1  USB 1-2.4  held by process 4242\n",
          "  /dev/ttyUSB4  USB 3-1  held\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attached.size());
        fake_adapter::reset();
        fake_platform::reset();
        fake_adapter::attached = c.attached;
        // Only an image path is given, with no --port, so the tool must decide on its own.
        std::string out = run({"trawler", image()});
        EXPECT_EQ(out, kit::kConnectError);
        EXPECT_EQ(exit_code_, EXIT_FAILED);
        // An empty call record shows FT_OpenEx was never reached.
        EXPECT_TRUE(fake_adapter::calls.empty()) << "an adapter was opened";
        EXPECT_FALSE(std::filesystem::exists(image()));
        // The count in the message is the number attached: "2 adapters" for the first case, "3"
        // for the second.
        EXPECT_NE(err_.find(std::to_string(c.attached.size()) +
                            " adapters are attached; choose one with --port"),
                  std::string::npos)
            << err_;
        // Each line is searched for from where the previous one was found, so the lines must
        // appear in list order; on a miss, at stays put so the remaining lines are still checked.
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = err_.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in\n" << err_;
            at = found == std::string::npos ? at : found;
        }
        // The fake platform counts pauses; none is expected, so this failure does not wait for a
        // key.
        EXPECT_EQ(fake_platform::pauses, 0);
    }
}

// Who opens what: the serial number for one adapter (or none, or a list
// that cannot be had: the open then says why), the port when one is given,
// --port before TRAWLER_PORT, whatever is attached.
TEST_F(AdapterChoiceTest, OpensTheChosenPortOrTheOnlyAdapter)
{
    struct Case {
        const char *name;
        std::vector<AdapterInfo> attached;
        bool list_fails;
        const char *env; // TRAWLER_PORT, or null
        std::vector<std::string> args;
        DWORD flags;
        std::string opened;
    };
    // The first three cases open by serial number: one attached, none attached, and a listing that
    // fails. The rest open by the name given, whether a device path or a USB path such as "1-2.4",
    // even with nothing attached; with both given, "-p 1-2.3" wins over the environment's
    // "/dev/ttyUSB1".
    const Case cases[] = {
        {"one attached", {FIRST}, false, nullptr, {}, FT_OPEN_BY_SERIAL_NUMBER, "DODORAR0"},
        {"none attached", {}, false, nullptr, {}, FT_OPEN_BY_SERIAL_NUMBER, "DODORAR0"},
        {"no list", {}, true, nullptr, {}, FT_OPEN_BY_SERIAL_NUMBER, "DODORAR0"},
        {"--port",
         {FIRST, SECOND},
         false,
         nullptr,
         {"--port", "1-2.4"},
         OPEN_BY_PORT_NAME,
         "1-2.4"},
        {"-p",
         {FIRST, SECOND},
         false,
         nullptr,
         {"-p", "/dev/ttyUSB0"},
         OPEN_BY_PORT_NAME,
         "/dev/ttyUSB0"},
        {"environment",
         {FIRST, SECOND},
         false,
         "/dev/trawler-1-2.4",
         {},
         OPEN_BY_PORT_NAME,
         "/dev/trawler-1-2.4"},
        {"option over environment",
         {FIRST, SECOND},
         false,
         "/dev/ttyUSB1",
         {"-p", "1-2.3"},
         OPEN_BY_PORT_NAME,
         "1-2.3"},
        {"port with none attached",
         {},
         false,
         nullptr,
         {"-p", "/dev/pts/7"},
         OPEN_BY_PORT_NAME,
         "/dev/pts/7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_adapter::reset();
        fake_platform::reset();
        fake_adapter::attached = c.attached;
        fake_adapter::list_fails = c.list_fails;
        if (c.env)
            setenv("TRAWLER_PORT", c.env, 1);
        else
            unsetenv("TRAWLER_PORT");
        std::vector<std::string> args = {"trawler"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(image());
        std::string out = run(args);
        // Asserted, not expected, so calls[0] below is never read from an empty record.
        ASSERT_FALSE(fake_adapter::calls.empty()) << out << err_;
        EXPECT_EQ(fake_adapter::calls[0], (fake_adapter::Call{"FT_OpenEx", {c.flags}}));
        EXPECT_EQ(fake_adapter::opened_serial, c.opened);
        EXPECT_EQ(exit_code_, EXIT_DONE) << out << err_;
        // Opening is not enough: the run must also finish with EXIT_DONE and print no "Error".
        EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    }
}

TEST_F(AdapterChoiceTest, ListPrintsEveryAdapterAndOpensNone)
{
    // The third adapter has "0x2113" for its port and a fifth argument "COM5", which the listing
    // prints as an extra column after the USB path; the other two have none.
    fake_adapter::attached = {FIRST, SECOND, adapter_info("0x2113", "2-1.1.3", false, "", "COM5")};
    std::string out = run({"trawler", "--list"});
    // --list writes to standard output without indentation, unlike the indented list on standard
    // error when a choice is needed.
    EXPECT_EQ(out, "/dev/ttyUSB0  USB 1-2.3  free\n"
                   "/dev/ttyUSB1  USB 1-2.4  held by process 4242\n"
                   "0x2113  USB 2-1.1.3  COM5  free\n");
    EXPECT_EQ(err_, "");
    EXPECT_EQ(exit_code_, EXIT_DONE);
    EXPECT_TRUE(fake_adapter::calls.empty());
    EXPECT_EQ(fake_platform::pauses, 0);
}

// As many adapters as the list holds, and more: the list is cut at its size
// and the rest counted, on --list and where the tool asks for a choice; with
// exactly as many as it shows, nothing is counted.
TEST_F(AdapterChoiceTest, MoreAdaptersThanTheListHoldsAreCounted)
{
    // Three counts, exactly ADAPTERS_MAX, one more and two more, so both the uncounted and the
    // counted endings are covered.
    for (int attached : {(int)ADAPTERS_MAX, ADAPTERS_MAX + 1, ADAPTERS_MAX + 2}) {
        SCOPED_TRACE(std::to_string(attached) + " attached");
        fake_adapter::reset();
        fake_platform::reset();
        fake_adapter::attached.clear();
        std::string shown;
        // Adapter i gets port /dev/ttyUSBi and path 1-(i+1); only the first ADAPTERS_MAX go into
        // the expected listing.
        for (int i = 0; i < attached; i++) {
            std::string port = "/dev/ttyUSB" + std::to_string(i);
            std::string path = "1-" + std::to_string(i + 1);
            fake_adapter::attached.push_back(adapter_info(port.c_str(), path.c_str()));
            if (i < ADAPTERS_MAX)
                shown += port + "  USB " + path + "  free\n";
        }
        // With ADAPTERS_MAX + 2 attached the tail reads "and 2 more"; at exactly ADAPTERS_MAX it
        // is empty.
        std::string more = attached > ADAPTERS_MAX
                               ? "and " + std::to_string(attached - ADAPTERS_MAX) + " more\n"
                               : "";
        std::string out = run({"trawler", "--list"});
        EXPECT_EQ(out, shown + more);
        EXPECT_EQ(exit_code_, EXIT_DONE);

        // The adapters are kept aside across the reset so the second run, without --list, sees the
        // same set.
        std::vector<AdapterInfo> list = fake_adapter::attached;
        fake_adapter::reset();
        fake_platform::reset();
        fake_adapter::attached = list;
        out = run({"trawler", image()});
        EXPECT_EQ(exit_code_, EXIT_FAILED);
        // The list on standard error is the --list output with two spaces before each line, the
        // "and N more" line included.
        std::string indented;
        std::istringstream lines(shown + more);
        for (std::string line; std::getline(lines, line);)
            indented += "  " + line + "\n";
        // The count in the message is every adapter attached, not just the ones shown.
        EXPECT_EQ(err_, "trawler: " + std::to_string(attached) +
                            " adapters are attached; choose one with --port PORT:\n" + indented);
    }
}

TEST_F(AdapterChoiceTest, ListWithNoneAttachedSaysSoAndFails)
{
    // A listing with nothing in it and one that fails must both leave standard output empty and
    // end in EXIT_FAILED; the serial-number message is checked only where the listing worked.
    for (bool list_fails : {false, true}) {
        SCOPED_TRACE(list_fails);
        fake_adapter::attached.clear();
        fake_adapter::list_fails = list_fails;
        std::string out = run({"trawler", "--list"});
        EXPECT_EQ(out, "");
        EXPECT_EQ(exit_code_, EXIT_FAILED);
        EXPECT_TRUE(fake_adapter::calls.empty());
        if (!list_fails) {
            EXPECT_EQ(err_, "trawler: no adapter with serial number DODORAR0 is attached\n");
        }
    }
}

TEST_F(AdapterChoiceTest, PortWithoutValueIsAUsageError)
{
    // The option last with nothing after it, -p alone, and --port followed by an empty value must
    // all be usage errors; the trace shows each case by its last argument.
    for (std::vector<std::string> args : {std::vector<std::string>{"trawler", "out.bin", "--port"},
                                          {"trawler", "-p"},
                                          {"trawler", "--port", "", "out.bin"}}) {
        SCOPED_TRACE(args.back());
        std::string out = run(args);
        EXPECT_EQ(exit_code_, EXIT_USAGE);
        EXPECT_EQ(out, "");
        EXPECT_NE(err_.find("option needs a value"), std::string::npos) << err_;
        EXPECT_TRUE(fake_adapter::calls.empty());
    }
}

// An adapter this user may not open is listed, not hidden, and how to get
// permission is said once on standard error, for the first such adapter.
TEST_F(AdapterChoiceTest, ListShowsAnAdapterWithoutPermissionAndSaysOnceWhatToDo)
{
    // The sixth argument marks an adapter this user may not open; three of the four are so marked,
    // two of them also held.
    fake_adapter::attached = {adapter_info("/dev/ttyUSB0", "1-1"),
                              adapter_info("/dev/ttyUSB1", "1-2", false, "", "", true),
                              adapter_info("/dev/ttyUSB2", "1-3", true, "process 77", "", true),
                              adapter_info("/dev/ttyUSB3", "1-4", true, "", "", true)};
    std::string out = run({"trawler", "--list"});
    EXPECT_EQ(out, "/dev/ttyUSB0  USB 1-1  free\n"
                   "/dev/ttyUSB1  USB 1-2  no permission\n"
                   "/dev/ttyUSB2  USB 1-3  no permission, held by process 77\n"
                   "/dev/ttyUSB3  USB 1-4  no permission, held\n");
    // Only /dev/ttyUSB1, the first adapter without permission, is explained, though ttyUSB2 and
    // ttyUSB3 lack permission too.
    EXPECT_EQ(fake_adapter::explained, std::vector<std::string>{"/dev/ttyUSB1"});
    EXPECT_EQ(exit_code_, EXIT_DONE);
    EXPECT_TRUE(fake_adapter::calls.empty());

    // After the reset, a listing where every adapter may be opened must explain nothing.
    fake_adapter::reset();
    fake_adapter::attached = {FIRST, SECOND};
    run({"trawler", "--list"});
    EXPECT_TRUE(fake_adapter::explained.empty());
}

// Run through sudo, the tool says once, before the adapter is opened, that
// the image and record will be root's and how to dump without sudo; root on
// its own (CI, the tests), a list or a usage error hear nothing of it.
TEST_F(AdapterChoiceTest, ThroughSudoSaysOnceThatTheFilesWillBeRoots)
{
    // The note depends on the effective user being root, so anywhere else the test is skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "sudo's note is for a tool running as root";
    const std::string note =
        "trawler: running through sudo: the image and its record will belong to root. To dump as "
        "yourself without sudo, install trawler's udev rule (60-trawler.rules) and plug the "
        "adapter in again, or join the group that owns the port (see the README)\n";
    struct Case {
        const char *sudo_uid; // null: not set
        std::vector<std::string> args;
        bool told;
    };
    // Only SUDO_UID "1000" with an image to dump tells; unset, "0" and "" count as no sudo, and
    // the same "1000" with --list or with no argument at all, a usage error, stays quiet.
    const Case cases[] = {
        {"1000", {"trawler", image()}, true},   {nullptr, {"trawler", image()}, false},
        {"0", {"trawler", image()}, false},     {"", {"trawler", image()}, false},
        {"1000", {"trawler", "--list"}, false}, {"1000", {"trawler"}, false},
    };
    // SUDO_UID belongs to the whole process, so its value before the test is kept and restored
    // after the loop.
    std::optional<std::string> saved;
    if (const char *env = getenv("SUDO_UID"))
        saved = env;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.sudo_uid ? c.sudo_uid : "unset") + " " + c.args.back());
        fake_adapter::reset();
        fake_platform::reset();
        fake_adapter::attached = {FIRST};
        if (c.sudo_uid)
            setenv("SUDO_UID", c.sudo_uid, 1);
        else
            unsetenv("SUDO_UID");
        run(c.args);
        size_t at = err_.find(note);
        EXPECT_EQ(at != std::string::npos, c.told) << err_;
        if (at != std::string::npos) {
            // A second search starting one past the first find catches a repeated note.
            EXPECT_EQ(err_.find(note, at + 1), std::string::npos) << "said twice:\n" << err_;
            // Before the adapter is opened: it is the first thing said.
            EXPECT_EQ(at, 0u) << err_;
        }
    }
    if (saved)
        setenv("SUDO_UID", saved->c_str(), 1);
    else
        unsetenv("SUDO_UID");
}

} // namespace
