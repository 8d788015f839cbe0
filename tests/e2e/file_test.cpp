// The output file through the real tool: appending across dumps and runs,
// and a file that cannot be written until the cause is fixed mid-dump. The
// unit checks at every acknowledgement that the file holds exactly the
// payloads acknowledged so far (Unit::file_violations).
#include "harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <sys/resource.h>

namespace e2e {
namespace {

// What a second session on out is told while process holder writes it.
std::string held_by_another(const std::string &out, pid_t holder)
{
    return "trawler: " + out + ": is already being written by process " + std::to_string(holder) +
           "; each console needs an image of its own\n";
}

// trawler OUT against the unit at port, its keys from a pipe whose write end
// the test keeps in *keys: it waits at the menu until the test sends keys or
// closes the pipe.
Process at_menu(const std::string &out, const std::string &port, int *keys)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + strerror(errno));
    Launch l;
    l.args = {out};
    l.port = port;
    l.stdin_fd = fds[0];
    Process session(l);
    close(fds[0]);
    *keys = fds[1];
    return session;
}

constexpr std::uint64_t P = rs::kPayloadMax;

std::string text_of(const std::string &path)
{
    const auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// A dump into a file that held bytes: the fingerprints are the dump's, the
// summary says after them that the file is not the image, and the session
// ends with 1, since the file it leaves is no image; the record keeps where
// each dump began.
TEST(OutputFile, AppendedToAcrossDumpsAndRuns)
{
    TempDir dir;
    const std::string out = dir / "disc.bin";
    const std::vector<std::uint8_t> before = {'o', 'l', 'd', '\n'};
    write_file(out, before);
    const auto img = sample(P + 100, 5);
    rs::MemoryImage image(img);
    Unit unit;
    unit.options.image = &image;
    unit.watch_path = out;
    unit.start();

    Finished first = run_tool(unit, {out}, "44\x1b");
    Finished second = run_tool(unit, {out}, "4\x1b");
    unit.stop();

    auto appended = [&](std::uint64_t earlier) {
        return ">> File: the fingerprints are this dump's, but " + out + " also holds " +
               std::to_string(earlier) + " earlier bytes, so the file is not the image\n";
    };
    Expect want_first, want_second;
    for (std::uint64_t earlier : {before.size(), before.size() + img.size()})
        want_first.menu()
            .text(kDumpStart)
            .progress(P)
            .progress(P + 100)
            .done(img, 2, 0, true)
            .text(appended(earlier));
    want_first.menu().pause();
    want_second.menu()
        .text(kDumpStart)
        .progress(P)
        .progress(P + 100)
        .done(img, 2, 0, true)
        .text(appended(before.size() + 2 * img.size()))
        .menu()
        .pause();
    EXPECT_TRUE(want_first.matches(first.out)) << first.out;
    EXPECT_TRUE(want_second.matches(second.out)) << second.out;
    EXPECT_TRUE(first.exited(1)) << "the file is not the image";
    EXPECT_TRUE(second.exited(1)) << "the file is not the image";
    std::vector<std::uint8_t> want = before;
    for (int i = 0; i < 3; ++i)
        want.insert(want.end(), img.begin(), img.end());
    EXPECT_TRUE(same_bytes(read_file(out), want));
    EXPECT_EQ(hex(unit.received()), "F4 F0 F0 F4 F0 F0 F4 F0 F0");
    EXPECT_TRUE(unit.file_violations.empty()) << join(unit.file_violations);
    const std::string record = text_of(out + ".log");
    for (std::uint64_t offset :
         {before.size(), before.size() + img.size(), before.size() + 2 * img.size()})
        EXPECT_NE(record.find("offset: " + std::to_string(offset) + "\n"), std::string::npos)
            << record;

    // Into a new file, the same dump leaves the image: no such line, status 0.
    const std::string fresh = dir / "fresh.bin";
    Unit again;
    again.options.image = &image;
    again.start();
    Finished clean = run_tool(again, {fresh}, "4\x1b");
    again.stop();
    EXPECT_EQ(clean.out.find(">> File: "), std::string::npos) << clean.out;
    EXPECT_TRUE(clean.exited(0));
}

// Two sessions on one FILE (two consoles given the same name by mistake): the
// second refuses at once, naming the file and the process that writes it,
// with status 1; it sends nothing and writes nothing, and the first dumps as
// if alone. The hold goes with the process however it ends.
TEST(OutputFile, SecondSessionOnTheSameFileRefusedAtOnce)
{
    TempDir dir;
    const std::string out = dir / "disc.bin";
    const auto img = sample(2 * P + 10, 6);
    rs::MemoryImage image(img);
    Unit first_unit, second_unit;
    first_unit.options.image = &image;
    first_unit.watch_path = out;
    second_unit.options.image = &image;
    first_unit.start();
    second_unit.start();

    // The keys' write end stays here alone, so the tool sees their end.
    int keys = -1;
    Process first = at_menu(out, first_unit.port(), &keys);
    ASSERT_TRUE(first.wait_output(kMenu));
    const pid_t holder = first.pid();

    Finished second = run_tool(second_unit, {out}, "4\x1b");
    EXPECT_TRUE(second.exited(1)) << second.err;
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, held_by_another(out, holder));

    ASSERT_EQ(write(keys, "4\x1b", 2), 2);
    close(keys);
    Finished one = first.finish();
    first_unit.stop();
    second_unit.stop();
    EXPECT_TRUE(one.exited(0)) << one.err;
    EXPECT_TRUE(second_unit.received().empty()) << hex(second_unit.received());
    EXPECT_EQ(hex(first_unit.received()), "F4 F0 F0 F0");
    EXPECT_TRUE(same_bytes(read_file(out), img));
    const std::string record = text_of(out + ".log");
    EXPECT_NE(record.find("dump: "), std::string::npos) << record;
    EXPECT_EQ(record.find("dump: "), record.rfind("dump: ")) << "one entry: " << record;

    // A session killed outright lets go of the file with its end.
    int keys2 = -1;
    Process doomed = at_menu(out, first_unit.port(), &keys2);
    ASSERT_TRUE(doomed.wait_output(kMenu));
    ASSERT_EQ(kill(doomed.pid(), SIGKILL), 0);
    doomed.finish();
    close(keys2);
    Unit third_unit;
    third_unit.start();
    Finished after = run_tool(third_unit, {out}, "\x1b");
    third_unit.stop();
    EXPECT_TRUE(after.exited(0)) << after.err;
    EXPECT_EQ(after.err.find("already being written"), std::string::npos) << after.err;
}

// The image removed while its session waits at the menu: the next dump makes
// it anew and holds the new file in the old one's place, so that a second
// session on the name is still refused.
TEST(OutputFile, AFileMadeAnewUnderTheNameIsHeldInTheOldOnesPlace)
{
    TempDir dir;
    const std::string out = dir / "disc.bin";
    const auto img = sample(P + 10, 8);
    rs::MemoryImage image(img);
    Unit first_unit, second_unit;
    first_unit.options.image = &image;
    first_unit.start();
    second_unit.start();
    int keys = -1;
    Process first = at_menu(out, first_unit.port(), &keys);
    ASSERT_TRUE(first.wait_output(kMenu));
    ASSERT_TRUE(std::filesystem::remove(out));
    ASSERT_EQ(write(keys, "4", 1), 1);
    ASSERT_TRUE(first.wait_output(kMenu, 2));

    Finished second = run_tool(second_unit, {out}, "\x1b");
    EXPECT_TRUE(second.exited(1)) << second.err;
    EXPECT_EQ(second.err, held_by_another(out, first.pid()));
    ASSERT_EQ(write(keys, "\x1b", 1), 1);
    close(keys);
    Finished one = first.finish();
    first_unit.stop();
    second_unit.stop();
    EXPECT_TRUE(one.exited(0)) << one.err;
    EXPECT_TRUE(same_bytes(read_file(out), img));
}

// The image is made at start-up, so that the hold and any refusal come before
// the menu; one that the session made and never wrote to is gone at its end,
// however it ends. A file that was there before stays, empty or not.
TEST(OutputFile, ImageMadeAndNeverWrittenIsRemoved)
{
    struct {
        const char *name;
        const char *keys;
        bool no_adapter; // the adapter cannot be opened
        bool there_before;
        int status;
    } cases[] = {
        {"EscAtTheMenu", "\x1b", false, false, 0},
        {"AdapterOpenFails", "\x1b", true, false, 1},
        {"EmptyDump", "4\x1b", false, false, 0},
        {"EmptyFileThereBefore", "\x1b", false, true, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string out = dir / "disc.bin";
        if (c.there_before)
            write_file(out, {});
        rs::MemoryImage image(std::vector<std::uint8_t>{});
        Unit unit;
        unit.options.image = &image;
        unit.start();
        Launch l;
        l.args = {out};
        l.keys = c.keys;
        l.port = c.no_adapter ? std::string(dir / "no-such-port") : unit.port();
        Finished r = Process(l).finish();
        unit.stop();
        EXPECT_TRUE(r.exited(c.status)) << r.out << r.err;
        EXPECT_EQ(exists(out), c.there_before);
    }

    // Made here, then removed and made anew by another program during the
    // session, still empty at its end: that file is not this session's, and
    // stays.
    TempDir dir;
    const std::string out = dir / "disc.bin";
    Unit unit;
    unit.start();
    int keys = -1;
    Process session = at_menu(out, unit.port(), &keys);
    ASSERT_TRUE(session.wait_output(kMenu));
    ASSERT_TRUE(std::filesystem::remove(out));
    write_file(out, {});
    ASSERT_EQ(write(keys, "\x1b", 1), 1);
    close(keys);
    Finished r = session.finish();
    unit.stop();
    EXPECT_TRUE(r.exited(0)) << r.out << r.err;
    EXPECT_TRUE(exists(out)) << "another program's file was removed";
}

// A file-size limit stops the second frame part way: the part written must be
// cut off before 0xF1 goes out (the unit looks at the file then), and once
// the limit is lifted the resent frame is saved once, not twice.
TEST(OutputFile, FileSizeLimitThatGetsRoomAgain)
{
    TempDir dir;
    const std::string out = dir / "disc.bin";
    const auto img = sample(3 * P, 8);
    rs::MemoryImage image(img);
    std::atomic<pid_t> pid{0};
    Unit unit;
    unit.options.image = &image;
    unit.watch_path = out;
    unit.hooks.on_ack = [&](std::uint64_t, std::uint8_t ack, std::uint64_t) {
        if (ack != rs::kRetry)
            return;
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        while (pid == 0)
            std::this_thread::yield();
        EXPECT_EQ(::prlimit(pid, RLIMIT_FSIZE, &unlimited, nullptr), 0);
    };
    unit.start();
    Finished r = run_tool(unit, {out}, "4\x1b", P + P / 2, &pid);
    unit.stop();

    Expect want;
    want.menu()
        .text(kDumpStart)
        .progress(P)
        .text("Error: Problem writing file\n")
        .progress(2 * P)
        .progress(3 * P);
    want.done(img, 3, 1, true).menu().pause();
    EXPECT_TRUE(want.matches(r.out));
    EXPECT_TRUE(r.exited(0)) << "a file-size limit must not end the tool";
    EXPECT_EQ(hex(unit.received()), "F4 F0 F1 F0 F0");
    EXPECT_TRUE(same_bytes(read_file(out), img));
    EXPECT_TRUE(unit.file_violations.empty()) << join(unit.file_violations);
}

// The record beside the image cannot be written: standard error names it,
// says why and that the image itself is complete and synced; standard output
// shows nothing more than for a sound dump, and the dump counts as done.
TEST(OutputFile, RecordThatCannotBeWrittenIsToldWithTheImageState)
{
    struct {
        const char *name;
        const char *reason;
        bool full_disk; // on a small file system that the image fills
    } cases[] = {
        {"RecordIsAFolder", "Is a directory", false},
        {"FileSystemFull", "No space left on device", true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A 256 KiB file system holds this image and nothing more.
        const auto img = sample(c.full_disk ? 256 * 1024 : P + 7, 9);
        rs::MemoryImage image(img);
        Unit unit;
        unit.options.image = &image;
        unit.start();
        Launch l;
        l.keys = "4\x1b";
        l.port = unit.port();
        std::string out = dir / "disc.bin";
        if (c.full_disk) {
            // A file system of its own, in a mount namespace of the tool's
            // own: seen only from inside, so the image is compared there.
            std::string small = dir / "small";
            std::filesystem::create_directory(small);
            out = small + "/disc.bin";
            std::string want = dir / "want.bin";
            write_file(want, img);
            l.program = "/usr/bin/unshare";
            l.args = {"-m",
                      "sh",
                      "-c",
                      "mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 99; \"$2\" \"$3\"; st=$?; "
                      "cmp -s \"$3\" \"$4\" && echo '== same image' >&2; exit $st",
                      "sh",
                      small,
                      trawler_path(),
                      out,
                      want};
        } else {
            std::filesystem::create_directory(out + ".log");
            l.args = {out};
        }
        Finished r = Process(l).finish();
        unit.stop();
        if (c.full_disk && r.exited(99))
            GTEST_SKIP() << "no mount namespace here: " << r.err;

        Expect want;
        want.menu().text(kDumpStart);
        const std::uint64_t frames = (img.size() + P - 1) / P;
        for (std::uint64_t f = 1; f <= frames; ++f)
            want.progress(std::min<std::uint64_t>(f * P, img.size()));
        want.done(img, frames, 0, true).menu().pause();
        EXPECT_TRUE(want.matches(r.out));
        EXPECT_TRUE(r.exited(0)) << r.err;
        EXPECT_NE(r.err.find("trawler: " + out + ".log: cannot write the dump record: " + c.reason +
                             "; the image is complete and synced\n"),
                  std::string::npos)
            << r.err;
        if (c.full_disk) {
            EXPECT_NE(r.err.find("== same image"), std::string::npos) << r.err;
        } else {
            EXPECT_TRUE(same_bytes(read_file(out), img));
        }
    }
}

} // namespace
} // namespace e2e
