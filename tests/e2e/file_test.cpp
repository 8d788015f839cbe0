// The output file through the real tool: appending across dumps and runs,
// and a file that cannot be written until the cause is fixed mid-dump. The
// unit checks at every acknowledgement that the file holds exactly the
// payloads acknowledged so far (Unit::file_violations).
#include "harness.h"

#include <filesystem>
#include <thread>

#include <sys/resource.h>

namespace e2e {
namespace {

constexpr std::uint64_t P = rs::kPayloadMax;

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

    Expect want_first, want_second;
    want_first.menu().text(kDumpStart).progress(P).progress(P + 100).done(img, 2, 0, true);
    want_first.menu()
        .text(kDumpStart)
        .progress(P)
        .progress(P + 100)
        .done(img, 2, 0, true)
        .menu()
        .pause();
    want_second.menu()
        .text(kDumpStart)
        .progress(P)
        .progress(P + 100)
        .done(img, 2, 0, true)
        .menu()
        .pause();
    EXPECT_TRUE(want_first.matches(first.out));
    EXPECT_TRUE(want_second.matches(second.out));
    std::vector<std::uint8_t> want = before;
    for (int i = 0; i < 3; ++i)
        want.insert(want.end(), img.begin(), img.end());
    EXPECT_TRUE(same_bytes(read_file(out), want));
    EXPECT_EQ(hex(unit.received()), "F4 F0 F0 F4 F0 F0 F4 F0 F0");
    EXPECT_TRUE(unit.file_violations.empty()) << join(unit.file_violations);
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
