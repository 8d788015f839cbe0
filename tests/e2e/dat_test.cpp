// DAT checks through the real tool: whole dumps from the simulated unit
// judged against DATs written here, a DAT that cannot be read stopping the
// tool before it opens the port, and --verify on an image made by remote-sim.
#include "dat_build.h"
#include "harness.h"

#include <algorithm>

#include <openssl/evp.h>
#include <zlib.h>

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace e2e {
namespace {

constexpr std::uint64_t P = rs::kPayloadMax;
const std::string kDumpStart = ">> Sending Dump-Command!\n>> Dumping data!\n";

// A digest in lower-case hex, as the tool prints it and DATs hold it.
std::string digest_hex(const std::vector<std::uint8_t> &data, const EVP_MD *md)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
    std::string s;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

std::string sha1_hex(const std::vector<std::uint8_t> &data)
{
    return digest_hex(data, EVP_sha1());
}

// A DAT with one disc of that size and SHA-1, as the projects write them.
std::string dat_of(const std::string &name, std::uint64_t size, const std::string &sha1)
{
    return kit::dat::datafile(
        kit::dat::game(name, kit::dat::rom(name + ".iso", "size=\"" + std::to_string(size) +
                                                              "\" sha1=\"" + sha1 + "\"")),
        kit::dat::Header{"Hand-made", "7", true});
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

std::string read_text(const std::string &path)
{
    auto bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

// What --verify without a DAT says of its status 1.
const std::string kNotChecked = "trawler: no DAT given, so only the fingerprints were made; "
                                "status 1 means \"not checked\" (--dat DAT checks them)\n";

const std::string kOtherSha1 = "0123456789abcdef0123456789abcdef01234567";

struct DumpCase {
    const char *name;
    std::uint64_t size;
    // The DAT for the image of that size.
    std::function<std::string(const std::vector<std::uint8_t> &)> dat;
    std::string line;          // the DAT line after the fingerprints
    bool through_env = false;  // TRAWLER_DAT instead of --dat
    std::uint64_t earlier = 0; // bytes of an earlier dump already in the file
    bool dat_after_file = false;
};

void PrintTo(const DumpCase &c, std::ostream *os)
{
    *os << c.name;
}

class DumpWithDat : public testing::TestWithParam<DumpCase> {};

TEST_P(DumpWithDat, SummaryAndRecordEndWithTheVerdict)
{
    const DumpCase &c = GetParam();
    TempDir dir;
    const std::string out = dir / "dump.iso", dat = dir / "sample.dat";
    const auto img = sample(c.size, 5);
    write_text(dat, c.dat(img));
    const auto earlier = sample(c.earlier, 9);
    if (c.earlier)
        write_file(out, earlier);
    rs::MemoryImage image(img);
    Unit unit;
    unit.options.image = &image;
    unit.start();
    if (c.through_env)
        setenv("TRAWLER_DAT", dat.c_str(), 1);
    std::vector<std::string> args = {"--dat", dat, out};
    if (c.through_env)
        args = {out};
    if (c.dat_after_file)
        args = {out, "--dat", dat};
    Finished r = run_tool(unit, args, "4\x1b");
    unsetenv("TRAWLER_DAT");
    unit.stop();

    Expect want;
    want.menu().text(kDumpStart);
    const std::uint64_t frames = (c.size + P - 1) / P;
    for (std::uint64_t f = 1; f <= frames; ++f)
        want.progress(std::min(f * P, c.size));
    // The line may name the image file, which lives in this test's folder.
    std::string line = c.line;
    if (line.find("{FILE}") != std::string::npos)
        line.replace(line.find("{FILE}"), 6, out);
    want.done(img, frames, 0, true).text(line + "\n").menu().pause();
    EXPECT_TRUE(want.matches(r.out)) << r.out;
    // With DATs, a session ends with 0 only where its last dump is verified
    // (by a CRC32 alone too: the line says how weakly).
    const bool verified = line.rfind(">> DAT: verified: ", 0) == 0 ||
                          line.rfind(">> DAT: verified by CRC32 only: ", 0) == 0;
    EXPECT_TRUE(r.exited(verified ? 0 : 1));
    EXPECT_EQ(r.err.find("trawler: " + dat), std::string::npos) << r.err;
    if (c.earlier)
        EXPECT_NE(r.err.find("trawler: " + out + ": already holds " + std::to_string(c.earlier) +
                             " bytes; this dump is appended after them"),
                  std::string::npos)
            << r.err;
    else
        EXPECT_EQ(r.err.find("already holds"), std::string::npos) << r.err;
    const std::string verdict = line.substr(std::string(">> DAT: ").size());
    EXPECT_NE(read_text(out + ".log")
                  .find("sha1: " + sha1_hex(img) +
                        "\nsynced: yes\ndat: Hand-made, version 7\nverdict: " + verdict + "\n\n"),
              std::string::npos)
        << read_text(out + ".log");
}

const DumpCase kDumpCases[] = {
    {"Verified", 3 * P + 7,
     [](const auto &img) { return dat_of("Sample Disc", img.size(), sha1_hex(img)); },
     ">> DAT: verified: Sample Disc"},
    {"VerifiedThroughTheEnvironment", P,
     [](const auto &img) { return dat_of("Sample Disc", img.size(), sha1_hex(img)); },
     ">> DAT: verified: Sample Disc", true},
    {"DatAfterTheFile", P + 1,
     [](const auto &img) { return dat_of("Sample Disc", img.size(), sha1_hex(img)); },
     ">> DAT: verified: Sample Disc", false, 0, true},
    {"AFileThatHeldBytesIsNotCalledVerified", 2 * P,
     [](const auto &img) { return dat_of("Sample Disc", img.size(), sha1_hex(img)); },
     ">> DAT: this dump matches Sample Disc, but {FILE} also holds 1000 earlier bytes, so the "
     "file is not that image",
     false, 1000},
    {"KnownBadDump", P + 5,
     [](const auto &img) {
         std::string dat = dat_of("Sample Disc", img.size(), sha1_hex(img));
         return dat.replace(dat.find("/>"), 2, " status=\"baddump\"/>");
     },
     ">> DAT: matches a known bad dump: Sample Disc"},
    {"ClrmameproText", P + 9,
     [](const auto &img) {
         return "clrmamepro (\n\tname \"Hand-made\"\n\tversion 7\n)\n\ngame (\n\tname \"Sample "
                "Disc\"\n\trom ( name \"Sample Disc.iso\" size " +
                std::to_string(img.size()) + " sha1 " + sha1_hex(img) + " )\n)\n";
     },
     ">> DAT: verified: Sample Disc"},
    {"SameSizeOtherFingerprints", 2 * P,
     [](const auto &img) { return dat_of("Sample Disc", img.size(), kOtherSha1); },
     ">> DAT: no match; same size as Sample Disc, but the fingerprints differ"},
    // The 8-bit terminal commands in a name: neither the screen nor the record gets them.
    {"C1ControlsInTheName", P,
     [](const auto &img) {
         return dat_of("Sample&#x9B;2J&#x80;Disc&#x9F;", img.size(), sha1_hex(img));
     },
     ">> DAT: verified: Sample 2J Disc "},
    {"NoMatch", 2 * P,
     [](const auto &img) { return dat_of("Sample Disc", img.size() + 1, sha1_hex(img)); },
     ">> DAT: no match in 1 game"},
    // An entry with only a size and a CRC32: a match, but a weak one, and said so.
    {"VerifiedByCrc32Only", P + 3,
     [](const auto &img) {
         char crc[9];
         snprintf(crc, sizeof crc, "%08lx", crc32(0, img.data(), (uInt)img.size()));
         std::string dat = dat_of("Sample Disc", img.size(), "");
         return dat.replace(dat.find("sha1=\"\""), 7, std::string("crc=\"") + crc + "\"");
     },
     ">> DAT: verified by CRC32 only: Sample Disc"},
};

INSTANTIATE_TEST_SUITE_P(Dats, DumpWithDat, testing::ValuesIn(kDumpCases),
                         [](const testing::TestParamInfo<DumpCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(DumpWithDat, AnIncompleteDumpGetsNoVerdict)
{
    TempDir dir;
    const std::string out = dir / "dump.iso", dat = dir / "sample.dat";
    const auto img = sample(3 * P, 5);
    write_text(dat, dat_of("Sample Disc", img.size(), sha1_hex(img)));
    rs::MemoryImage image(img);
    Unit unit;
    unit.options.image = &image;
    unit.options.dump.faults.push_back(rs::parse_fault("cut,frame=1,bytes=30000"));
    unit.start();
    Finished r =
        run_tool(unit, {"--dat", dat, out}, "4\x1b", RLIM_INFINITY, nullptr, kFrameTimeoutMs);
    unit.stop();
    EXPECT_TRUE(r.exited(1)); // the last dump ended without its end frame
    EXPECT_NE(r.out.find(">> End frame: not received"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(">> DAT:"), std::string::npos) << r.out;
    const std::string log = read_text(out + ".log");
    EXPECT_NE(log.find("ended: incomplete\n"), std::string::npos) << log;
    EXPECT_NE(log.find("dat: Hand-made, version 7\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("verdict:"), std::string::npos) << log;
}

// With a folder of DATs, the DAT line and the record name the DAT of the
// entry, and the record lists every DAT.
TEST(DumpWithDat, AFolderOfDatsNamesTheDatOfTheEntry)
{
    TempDir dir;
    const std::string out = dir / "dump.iso", dats = dir / "dats";
    const auto img = sample(P + 3, 5);
    std::filesystem::create_directories(dats);
    write_text(
        dats + "/a-other.dat",
        kit::dat::datafile(kit::dat::game("Other Disc", kit::dat::rom("o.iso", "size=\"9\" "
                                                                               "crc=\"00000000\"")),
                           kit::dat::Header{"Other", "1", false}));
    write_text(dats + "/sample.dat", dat_of("Sample Disc", img.size(), sha1_hex(img)));
    rs::MemoryImage image(img);
    Unit unit;
    unit.options.image = &image;
    unit.start();
    Finished r = run_tool(unit, {"--dat", dats, out}, "4\x1b");
    unit.stop();
    const std::string verdict = "verified: Sample Disc (in Hand-made, version 7)";
    EXPECT_TRUE(r.exited(0)) << r.err;
    EXPECT_NE(r.out.find(">> DAT: " + verdict + "\n"), std::string::npos) << r.out;
    EXPECT_NE(
        read_text(out + ".log")
            .find("dat: Other, version 1\ndat: Hand-made, version 7\nverdict: " + verdict + "\n\n"),
        std::string::npos)
        << read_text(out + ".log");
}

TEST(DumpWithDat, ABadDatStopsTheToolBeforeThePortIsOpened)
{
    TempDir dir;
    const std::string good = dir / "good.dat", bad = dir / "bad.dat";
    write_text(good, dat_of("Sample Disc", 1, kOtherSha1));
    write_text(bad, "<?xml version=\"1.0\"?>\n<datafile>\n  <game name=\"x\">\n</datafile>\n");
    struct {
        std::vector<std::string> args;
        const char *env;
        std::string err;
    } cases[] = {
        {{"--dat", good, "--dat", bad, dir / "out.iso"},
         nullptr,
         "trawler: " + bad + ": line 4: mismatched tag\n"},
        {{dir / "out.iso"}, "bad", "trawler: " + bad + ": line 4: mismatched tag\n"},
        {{"--dat", dir / "none.dat", dir / "out.iso"},
         nullptr,
         "trawler: " + dir / "none.dat" + ": cannot read: No such file or directory\n"},
        // Every DAT that cannot be read is told at once, not one per run.
        {{"--dat", bad, "--dat", good, "--dat", dir / "none.dat", dir / "out.iso"},
         nullptr,
         "trawler: " + bad + ": line 4: mismatched tag\ntrawler: " + dir / "none.dat" +
             ": cannot read: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        Unit unit;
        unit.start();
        if (c.env)
            setenv("TRAWLER_DAT", bad.c_str(), 1);
        Finished r = run_tool(unit, c.args, ""); // ends before it reads a key
        unsetenv("TRAWLER_DAT");
        unit.stop();
        EXPECT_TRUE(r.exited(2));
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(unit.received().empty());
        EXPECT_FALSE(exists(dir / "out.iso"));
    }
}

// ------------------------------------------------------------ --verify

Finished run(const std::vector<std::string> &args)
{
    Launch l;
    l.args = args;
    l.set_port = false;
    return Process(l).finish();
}

// The command as a user would type it, TRAWLER_DAT=env before it where env
// is given: a failure's trace.
std::string command_line(const char *env, const std::vector<std::string> &args)
{
    std::string cmd = env ? std::string("TRAWLER_DAT=") + env + " trawler" : "trawler";
    for (const auto &arg : args)
        cmd += " " + arg;
    return cmd;
}

// run() with TRAWLER_DAT set to env where env is given.
Finished run_with_dat_env(const char *env, const std::vector<std::string> &args)
{
    if (env)
        setenv("TRAWLER_DAT", env, 1);
    Finished r = run(args);
    unsetenv("TRAWLER_DAT");
    return r;
}

Finished make_image(const std::string &path, const std::string &size)
{
    Launch l;
    l.program = remote_sim_path();
    l.args = {"--make-image", path, "--size", size};
    l.set_port = false;
    return Process(l).finish();
}

std::string fingerprints_of(const std::vector<std::uint8_t> &img)
{
    std::string s = ">> Size: " + std::to_string(img.size()) + " bytes\n";
    char crc[9];
    const std::string md5 = digest_hex(img, EVP_md5());
    snprintf(crc, sizeof crc, "%08lx", crc32(0, img.data(), (uInt)img.size()));
    return s + ">> CRC32: " + crc + "\n>> MD5: " + md5 + "\n>> SHA-1: " + sha1_hex(img) + "\n";
}

TEST(Verify, JudgesAnImageOnDiskWithoutTheAdapter)
{
    TempDir dir;
    const std::string img_path = dir / "disc.img", bad_path = dir / "damaged.img",
                      dat = dir / "sample.dat";
    ASSERT_TRUE(make_image(img_path, "2M").exited(0));
    const auto img = read_file(img_path);
    ASSERT_EQ(img.size(), 2u << 20);
    auto damaged = img;
    damaged[123456] ^= 0x01;
    write_file(bad_path, damaged);
    write_text(dat, dat_of("Sample Disc", img.size(), sha1_hex(img)));
    // The clrmamepro form, gzipped: one good entry, and one marked as a known bad dump.
    const std::string cm_gz = dir / "sample.dat.gz", bad_gz = dir / "bad.dat.gz";
    const std::string cm = "clrmamepro ( name \"Hand-made\" )\ngame ( name \"Sample Disc\" rom ( "
                           "name \"Sample Disc.iso\" size " +
                           std::to_string(img.size()) + " sha1 " + sha1_hex(img);
    write_text(cm_gz, kit::dat::gzip(cm + " ) )\n"));
    write_text(bad_gz, kit::dat::gzip(cm + " flags baddump ) )\n"));

    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
    } cases[] = {
        {{"--verify", img_path, "--dat", dat},
         0,
         fingerprints_of(img) + ">> DAT: verified: Sample Disc\n"},
        {{"--dat", dat, "--verify", img_path},
         0,
         fingerprints_of(img) + ">> DAT: verified: Sample Disc\n"},
        {{"--verify", bad_path, "--dat", dat},
         1,
         fingerprints_of(damaged) +
             ">> DAT: no match; same size as Sample Disc, but the fingerprints differ\n"},
        {{"--verify", img_path, "--dat", cm_gz},
         0,
         fingerprints_of(img) + ">> DAT: verified: Sample Disc\n"},
        {{"--verify", img_path, "--dat", bad_gz},
         1,
         fingerprints_of(img) + ">> DAT: matches a known bad dump: Sample Disc\n"},
        {{"--verify", img_path}, 1, fingerprints_of(img)},
        {{"--verify", dir / "missing.img", "--dat", dat}, 2, ""},
        {{"--verify", img_path, "--dat", dir / "missing.dat"}, 2, ""},
        // The images are the arguments after --verify, up to an option or --;
        // a later --verify adds more. Each is then named before its lines.
        {{"--verify", img_path, bad_path, "--dat", dat},
         1,
         ">> Image: " + img_path + "\n" + fingerprints_of(img) +
             ">> DAT: verified: Sample Disc\n>> Image: " + bad_path + "\n" +
             fingerprints_of(damaged) +
             ">> DAT: no match; same size as Sample Disc, but the fingerprints differ\n"},
        {{"--verify", img_path, "--dat", dat, "--verify", img_path},
         0,
         ">> Image: " + img_path + "\n" + fingerprints_of(img) +
             ">> DAT: verified: Sample Disc\n>> Image: " + img_path + "\n" + fingerprints_of(img) +
             ">> DAT: verified: Sample Disc\n"},
        {{"--verify", img_path, "extra", "--dat", dat},
         2,
         ">> Image: " + img_path + "\n" + fingerprints_of(img) +
             ">> DAT: verified: Sample Disc\n>> Image: extra\n"},
        {{"--verify", img_path, "--dat", dat, "extra"}, 2, ""},
        {{"--verify", img_path, "--", "extra"}, 2, ""},
        {{"--verify"}, 2, ""},
        {{"--verify", "--dat", dat}, 2, ""},
    };
    for (const auto &c : cases) {
        std::string cmd;
        for (const auto &a : c.args)
            cmd += " " + a;
        SCOPED_TRACE("trawler" + cmd);
        Finished r = run(c.args);
        EXPECT_TRUE(r.exited(c.status)) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Without a DAT, a status 1 is told for what it is.
        const bool no_dat = std::find(c.args.begin(), c.args.end(), "--dat") == c.args.end();
        if (no_dat && c.status == 1)
            EXPECT_EQ(r.err, kNotChecked);
        else
            EXPECT_EQ(r.err.empty(), c.status != 2) << r.err;
    }
}

// Every DAT named is used, each --dat and TRAWLER_DAT alike: a disc listed
// only in the first is found as well as one listed only in the last.
TEST(Verify, EveryDatGivenIsUsed)
{
    TempDir dir;
    const std::string a_path = dir / "a.img", b_path = dir / "b.img", c_path = dir / "c.img";
    const auto a = sample(5000, 1), b = sample(7000, 2), c = sample(9000, 3);
    write_file(a_path, a);
    write_file(b_path, b);
    write_file(c_path, c);
    const std::string first = dir / "first.dat", second = dir / "second.dat",
                      third = dir / "third.dat";
    write_text(first, dat_of("First Disc", a.size(), sha1_hex(a)));
    write_text(second, dat_of("Second Disc", b.size(), sha1_hex(b)));
    write_text(third, dat_of("Third Disc", c.size(), sha1_hex(c)));
    struct {
        const char *env; // TRAWLER_DAT
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {nullptr,
         {"--dat", first, "--dat", second, "--verify", a_path},
         fingerprints_of(a) + ">> DAT: verified: First Disc (in Hand-made, version 7)\n"},
        {nullptr,
         {"--dat", first, "--dat", second, "--verify", b_path},
         fingerprints_of(b) + ">> DAT: verified: Second Disc (in Hand-made, version 7)\n"},
        {nullptr,
         {"--dat", first, "--verify", c_path, "--dat", second, "--dat", third},
         fingerprints_of(c) + ">> DAT: verified: Third Disc (in Hand-made, version 7)\n"},
        {first.c_str(),
         {"--dat", second, "--verify", a_path},
         fingerprints_of(a) + ">> DAT: verified: First Disc (in Hand-made, version 7)\n"},
        {first.c_str(),
         {"--dat", second, "--verify", b_path},
         fingerprints_of(b) + ">> DAT: verified: Second Disc (in Hand-made, version 7)\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(command_line(k.env, k.args));
        Finished r = run_with_dat_env(k.env, k.args);
        EXPECT_TRUE(r.exited(0)) << r.err;
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, "");
    }
}

// A folder of DATs, as ROM managers keep them, given with --dat or in
// TRAWLER_DAT: every DAT in it and its subfolders; one that cannot be read
// and the files that are not DATs are told, and the rest is used.
TEST(Verify, AFolderOfDatsIsReadWhole)
{
    TempDir dir;
    const std::string a_path = dir / "a.img", b_path = dir / "b.img", dats = dir / "dats",
                      empty = dir / "empty";
    const auto a = sample(5000, 1), b = sample(7000, 2);
    write_file(a_path, a);
    write_file(b_path, b);
    std::filesystem::create_directories(dats + "/more");
    std::filesystem::create_directories(empty);
    write_text(dats + "/first.dat", dat_of("First Disc", a.size(), sha1_hex(a)));
    write_text(dats + "/more/second.dat.gz",
               kit::dat::gzip(dat_of("Second Disc", b.size(), sha1_hex(b))));
    write_text(dats + "/broken.dat", "<datafile>\n</datafile>\n");
    write_text(dats + "/readme.txt", "not a DAT");
    const std::string told = "trawler: " + dats +
                             "/broken.dat: line 2: no game or machine with a rom in it; left "
                             "out\ntrawler: " +
                             dats + ": 1 file left out: not .dat, .xml, .zip or .gz\n";
    struct {
        const char *env; // TRAWLER_DAT
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {nullptr,
         {"--dat", dats, "--verify", a_path},
         0,
         fingerprints_of(a) + ">> DAT: verified: First Disc (in Hand-made, version 7)\n",
         told},
        {dats.c_str(),
         {"--verify", b_path},
         0,
         fingerprints_of(b) + ">> DAT: verified: Second Disc (in Hand-made, version 7)\n",
         told},
        {nullptr,
         {"--dat", empty, "--verify", a_path},
         2,
         "",
         "trawler: " + empty +
             ": no DAT in this folder or its subfolders (.dat, .xml, .zip or .gz)\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(command_line(k.env, k.args));
        Finished r = run_with_dat_env(k.env, k.args);
        EXPECT_TRUE(r.exited(k.status)) << r.err;
        EXPECT_EQ(r.out, k.out);
        EXPECT_EQ(r.err, k.err);
    }
}

TEST(Verify, EveryImageIsCheckedWhenOneCannotBeRead)
{
    TempDir dir;
    const std::string a = dir / "a.img", b = dir / "b.img", missing = dir / "missing.img",
                      folder = dir / "folder.img";
    ASSERT_TRUE(make_image(a, "1M").exited(0));
    ASSERT_TRUE(make_image(b, "3M").exited(0));
    std::filesystem::create_directory(folder);

    Finished r = run({"--verify", a, missing, folder, b});
    EXPECT_TRUE(r.exited(2));
    EXPECT_EQ(r.out, ">> Image: " + a + "\n" + fingerprints_of(read_file(a)) +
                         ">> Image: " + missing + "\n>> Image: " + folder + "\n>> Image: " + b +
                         "\n" + fingerprints_of(read_file(b)));
    EXPECT_EQ(r.err, "trawler: " + missing + ": No such file or directory\ntrawler: " + folder +
                         ": Is a directory\n");
}

// An image that arrives through a pipe (`trawler --verify <(gunzip -c
// disc.img.gz)`) comes in pieces smaller than a buffer: a short read before
// the end is not the end of the image.
TEST(Verify, AnImageFromAPipeIsReadToItsEnd)
{
    TempDir dir;
    const std::string fifo = dir / "disc.pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::uint8_t> img(9u << 20);
    for (std::size_t i = 0; i < img.size(); i++)
        img[i] = (std::uint8_t)(i * 2654435761u >> 13);
    std::thread writer([&] {
        // A reader that stops early gives this thread EPIPE, not the test SIGPIPE.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        FILE *f = fopen(fifo.c_str(), "wb");
        if (!f)
            return;
        setvbuf(f, nullptr, _IONBF, 0);
        // In pieces, with a breath between some, as a decompressor writes.
        for (std::size_t at = 0; at < img.size(); at += 100000) {
            fwrite(img.data() + at, 1, std::min<std::size_t>(100000, img.size() - at), f);
            if (at % 1000000 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        fclose(f);
    });
    Finished r = run({"--verify", fifo});
    writer.join();
    EXPECT_TRUE(r.exited(1)) << r.err; // no DAT given
    EXPECT_EQ(r.out, fingerprints_of(img));
}

TEST(Verify, ShowsProgressForALargeImage)
{
    TempDir dir;
    const std::string img_path = dir / "large.img";
    {
        std::ofstream f(img_path, std::ios::binary);
        f.seekp((64 << 20) - 1);
        f.put('\0');
    }
    Finished r = run({"--verify", img_path});
    EXPECT_TRUE(r.exited(1));
    const std::string at = "trawler: reading " + img_path + ": ";
    EXPECT_EQ(r.err, at + "25%\n" + at + "50%\n" + at + "75%\n" + at + "100%\n" + kNotChecked);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), ">> Size: 67108864 bytes");
}

} // namespace
} // namespace e2e
