// The remote-sim program as a person uses it: running the tool itself, or
// serving a port until stopped, and refusing bad options.
#include "harness.h"

#include <csignal>

#include <sys/wait.h>

namespace e2e {
namespace {

// P is the largest payload one frame carries, so the frame counts and progress points below are
// worked out in multiples of it.
constexpr std::uint64_t P = rs::kPayloadMax;

// Starts remote-sim itself rather than the tool. The keys become remote-sim's standard input,
// which serves as the tool's keyboard when a command is given.
Launch sim_launch(std::vector<std::string> args, const std::string &keys = "")
{
    Launch l;
    l.program = remote_sim_path();
    l.args = std::move(args);
    l.keys = keys;
    l.set_port = false;
    return l;
}

// remote-sim --image FILE --fault ... -- trawler OUT: the tool's keyboard is
// remote-sim's own standard input, and the report names what was sent.
TEST(RemoteSimProgram, RunsTheToolOnAMadeImageWithAFault)
{
    TempDir dir;
    const std::string img_path = dir / "disc.img", out = dir / "dump.bin";
    // The image is made with seed 3 and must equal sample(2 << 20, 3). That lets img stand for the
    // expected dump in every check that follows.
    Finished made =
        Process(sim_launch({"--make-image", img_path, "--size", "2M", "--seed", "3"})).finish();
    ASSERT_TRUE(made.exited(0)) << made.err;
    const auto img = read_file(img_path);
    ASSERT_TRUE(same_bytes(img, sample(2 << 20, 3)));

    // The keys 3, 4 and Esc send a check, which check=retry answers with a retry, then start a
    // dump and quit. The fault at frame=33 hits the frame whose payload starts at 33 * P, which
    // the loop below numbers 34.
    Finished r = Process(sim_launch({"--image", img_path, "--fault", "bad-b,frame=33", "--reply",
                                     "check=retry", "--", trawler_path(), out},
                                    "34\x1b"))
                     .finish();
    Expect want;
    want.menu()
        .text(">> Sending Check-Command!\n>> Something wrong -> Retry!\n")
        .menu()
        .text(kDumpStart);
    // 2 << 20 is 2097152 bytes, and the frame count is that size divided by P, rounded up.
    const std::uint64_t size = 2 << 20,
                        frames = (size + P - 1) / P; // 34 frames, the last one short
    for (std::uint64_t f = 1; f <= frames; ++f) {
        if (f == 34) {
            const std::uint64_t at = 33 * P, last = size - 1;
            // For the faulted frame the expected checkbyte line pairs the first byte with itself,
            // and the last byte flipped against its true value. The length is the short remainder,
            // size - at.
            want.checkbyte(img[at], img[at], img[last] ^ 0xFF, img[last],
                           static_cast<std::uint32_t>(size - at));
        }
        // Progress is capped at size, so the short last frame reports 2097152 and not 34 * P.
        want.progress(std::min(f * P, size));
    }
    want.done(img, frames, 1, true).menu().pause();
    EXPECT_TRUE(want.matches(r.out));
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_TRUE(same_bytes(read_file(out), img));
    // 35 frames sent means the 34 data frames plus one resend of the rejected frame.
    EXPECT_NE(r.err.find("frames sent 35 (resends 1), end frames 1"), std::string::npos) << r.err;
    // The acknowledged payload must come to exactly the image's 2097152 bytes, with the rejected
    // frame counted only once.
    EXPECT_NE(r.err.find("acks 0xF0 34, 0xF1 1, payload acknowledged 2097152 bytes"),
              std::string::npos)
        << r.err;
}

// Without a command it prints the port and serves run after run until it is
// told to stop.
TEST(RemoteSimProgram, ServesAPortUntilStopped)
{
    TempDir dir;
    const std::string out = dir / "dump.bin";
    // With no command after the options it serves a 100000-byte sample made from seed 2.
    Process sim(sim_launch({"--sample", "100000", "--seed", "2"}));
    ASSERT_TRUE(sim.wait_output("\n"));
    // Its first output line is the port, the slave path of a pseudo-terminal.
    const std::string port = sim.out().substr(0, sim.out().find('\n'));
    ASSERT_EQ(port.rfind("/dev/pts/", 0), 0u) << port;

    // Both runs go to the same server and write to the same out file.
    for (int run = 0; run < 2; ++run) {
        Launch l;
        l.args = {out};
        l.port = port;
        l.keys = "4\x1b";
        Finished r = Process(l).finish();
        // 100000 bytes take two frames, so progress comes at P and then at 100000.
        EXPECT_TRUE(Expect()
                        .menu()
                        .text(kDumpStart)
                        .progress(P)
                        .progress(100000)
                        .done(sample(100000, 2), 2, 0, true)
                        .text(run == 0 ? ""
                                       : ">> File: the fingerprints are this dump's, but " + out +
                                             " also holds 100000 earlier bytes, so the file is "
                                             "not the image\n")
                        .menu()
                        .pause()
                        .matches(r.out));
        // exited(run) expects status 0 from the first run and 1 from the second.
        EXPECT_TRUE(r.exited(run)) << "the second run's file is not the image";
    }
    ::kill(sim.pid(), SIGTERM);
    Finished s = sim.finish();
    EXPECT_TRUE(s.exited(0)) << s.err;
    EXPECT_NE(s.err.find("dumps 2"), std::string::npos) << s.err;
    auto want = sample(100000, 2);
    // The expected file holds two copies of the sample back to back, because the second dump is
    // appended.
    want.insert(want.end(), want.begin(), want.end());
    EXPECT_TRUE(same_bytes(read_file(out), want));
}

TEST(RemoteSimProgram, RefusesBadOptionsAndDescribesEveryOption)
{
    // Each argument set must be refused with exit status 2 and a message starting "remote-sim: ".
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--fault", "bad-c"},
                                               {"--reply", "eject=ok"},
                                               {"--payload", "63417"},
                                               {"--make-image", "/tmp/x"},
                                               {"--image", "a", "--sample", "1"},
                                               {"--bogus"},
                                               {"stray-argument"}}) {
        Finished r = Process(sim_launch(args)).finish();
        EXPECT_TRUE(r.exited(2)) << args[0];
        EXPECT_NE(r.err.find("remote-sim: "), std::string::npos) << args[0];
    }
    // --help exits 0 and must name every option and every fault kind listed.
    Finished help = Process(sim_launch({"--help"})).finish();
    EXPECT_TRUE(help.exited(0));
    for (const char *opt :
         {"--image",  "--sample", "--seed",    "--payload", "--reply", "--fault", "--make-image",
          "--size",   "--link",   "--verbose", "--quiet",   "--help",  "bad-a",   "bad-b",
          "oversize", "stray",    "silence",   "cut",       "hangup",  "lead",    "trail"})
        EXPECT_NE(help.out.find(opt), std::string::npos) << opt;
}

} // namespace
} // namespace e2e
