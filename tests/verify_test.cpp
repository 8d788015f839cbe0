// Checking images on disk: the fingerprints computed side by side against
// md5sum's, sha1sum's and zlib's CRC32 (kit/sums.h), around the buffers' edges and
// with every number of threads; a read that fails part way; the status of
// several images. The image reads go through the stand-in of fake_image.h.
#include "dat.h"
#include "fake_image.h"
#include "sums.h"
#include "tool_test.h"
#include "verify.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

using namespace kit::tool;

namespace {

const size_t B = VERIFY_BUFFER;

std::string lines_for(const std::string &path, const Bytes &data)
{
    const kit::Sums sums = kit::sums_of_file(path);
    return ">> Size: " + std::to_string(data.size()) + " bytes\n>> CRC32: " + sums.crc32 +
           "\n>> MD5: " + sums.md5 + "\n>> SHA-1: " + sums.sha1 + "\n";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const unsigned VERIFY_LIMIT_S = 20; // the sanitizers slow the threads down
#else
const unsigned VERIFY_LIMIT_S = 5;
#endif

// Standard error as it was before a test captured it.
const int STDERR_COPY = dup(2);

void hung(int)
{
    static const char said[] = "\nverify_images still ran after its limit: the pipeline hangs "
                               "(a digest nobody takes, or a buffer never freed)\n";
    (void)!write(STDERR_COPY, said, sizeof said - 1);
    _exit(3);
}

class VerifyTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        fake_image::reset();
        dat_reset();
    }
    void TearDown() override
    {
        verify_set_threads(-1);
        dat_reset();
        ToolTest::TearDown();
    }

    std::string write_image(const std::string &name, const Bytes &data)
    {
        std::string path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), (std::streamsize)data.size());
        return path;
    }

    // verify_images with what it printed on each stream.
    int verify(std::vector<std::string> paths)
    {
        std::vector<const char *> p;
        for (const std::string &s : paths)
            p.push_back(s.c_str());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // A pipeline that hangs ends the test program within seconds, not at
        // the test's time limit: each call here reads at most some 25 MiB,
        // which takes a fraction of a second.
        signal(SIGALRM, hung);
        alarm(VERIFY_LIMIT_S);
        int status = verify_images(p.data(), p.size());
        alarm(0);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return status;
    }

    std::string out, err;
};

// With the threads of a two-core machine, of a larger one, one, and none
// besides the reading thread.
const int THREADS[] = {2, 3, 1, 0};

TEST_F(VerifyTest, FingerprintsEqualTheReferencesAroundTheBuffersEdges)
{
    const size_t sizes[] = {0, 1, B - 1, B, B + 1, (VERIFY_BUFFERS + 2) * B + 12345};
    for (size_t size : sizes) {
        Bytes data = pattern(size, (unsigned)size + 7);
        std::string path = write_image("image-" + std::to_string(size) + ".iso", data);
        std::string expected = lines_for(path, data);
        for (int threads : THREADS) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(threads) + " threads");
            verify_set_threads(threads);
            fake_image::reads = 0;
            EXPECT_EQ(verify({path}), 1); // no DAT
            EXPECT_EQ(out, expected);
            // Status 1 without a DAT says why: nothing was checked.
            EXPECT_EQ(err, "trawler: no DAT given, so only the fingerprints were made; status 1 "
                           "means \"not checked\" (--dat DAT checks them)\n");
            EXPECT_GT(fake_image::reads, (int)(size / B)); // through the stand-in
            EXPECT_EQ(fake_image::open_count, 0);
        }
    }
}

TEST_F(VerifyTest, AReadErrorPartWayIsReportedAndTheNextImageIsCheckedAfresh)
{
    // More buffers than are in flight, so that the reading thread has waited
    // for the digests before the read that fails.
    const size_t size = (VERIFY_BUFFERS + 1) * B + 7;
    Bytes data = pattern(size, 3);
    std::string bad = write_image("bad.iso", data);
    Bytes other = pattern(B + 3, 4);
    std::string good = write_image("good.iso", other);
    std::string good_lines = lines_for(good, other);

    // The first read, the second at its start, a buffer in the middle after
    // the first ones came round again, the very last byte.
    const uint64_t offsets[] = {0, B, VERIFY_BUFFERS * B + 100, size - 1};
    for (uint64_t at : offsets)
        for (int threads : THREADS) {
            SCOPED_TRACE("fails at " + std::to_string(at) + ", " + std::to_string(threads) +
                         " threads");
            verify_set_threads(threads);
            fake_image::fail_path = bad;
            fake_image::fail_at = at;
            EXPECT_EQ(verify({bad}), 2);
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "trawler: " + bad + ": " + strerror(EIO) + "\n");
            EXPECT_EQ(fake_image::open_count, 0);

            // The same error with an image after it that reads well.
            EXPECT_EQ(verify({bad, good}), 2);
            EXPECT_EQ(out, ">> Image: " + bad + "\n>> Image: " + good + "\n" + good_lines);
        }
}

TEST_F(VerifyTest, APatternThatMatchedNoFileIsSaidSoAndCountsAsUnreadable)
{
    // On Windows the program expands * and ? itself; a pattern left over
    // matched no file and is said to, rather than opened as a file's name
    // (here a file of that name exists: it must not be read).
    Bytes data = pattern(1000, 9);
    std::string k = write_image("disc.iso", data);
    std::string none = write_image("none*.iso", data);
    fake_platform::unmatched_patterns = {none};
    EXPECT_EQ(verify({none, k}), 2);
    EXPECT_EQ(err, "trawler: no file matches " + none + "\n");
    EXPECT_EQ(out, ">> Image: " + none + "\n>> Image: " + k + "\n" + lines_for(k, data));
    EXPECT_EQ(verify({none}), 2);
    EXPECT_EQ(out, "");
}

TEST_F(VerifyTest, TheStatusOfSeveralImagesIsTheWorstOfThem)
{
    Bytes known = pattern(1000, 5), unknown = pattern(1000, 6);
    std::string k = write_image("known.iso", known), u = write_image("unknown.iso", unknown);
    std::string missing = dir / "missing.iso";
    std::string dat = dir / "known.dat";
    std::ofstream(dat)
        << "<?xml version=\"1.0\"?>\n<datafile>\n<header><name>Test</name></header>\n"
           "<game name=\"Known\"><rom name=\"known.iso\" size=\"1000\" sha1=\""
        << kit::sums_of_file(k).sha1 << "\"/></game>\n</datafile>\n";
    ASSERT_TRUE(dat_load(dat.c_str()));

    struct {
        std::vector<std::string> images;
        int status;
    } cases[] = {
        {{k}, 0},          {{k, k}, 0},       {{k, u}, 1},          {{u, k}, 1},
        {{k, missing}, 2}, {{missing, k}, 2}, {{u, missing, k}, 2}, {{missing}, 2},
    };
    for (const auto &c : cases) {
        std::string names;
        for (const std::string &i : c.images)
            names += " " + i.substr(i.rfind('/') + 1);
        SCOPED_TRACE(names);
        EXPECT_EQ(verify(c.images), c.status);
        // Each named before its lines when there are several, and each judged.
        size_t at = 0;
        for (const std::string &image : c.images) {
            if (c.images.size() > 1) {
                at = out.find(">> Image: " + image + "\n", at);
                ASSERT_NE(at, std::string::npos) << out;
            }
            if (image != missing) {
                at = out.find(image == k ? ">> DAT: verified: Known\n" : ">> DAT: no match", at);
                ASSERT_NE(at, std::string::npos) << out;
            }
        }
        EXPECT_EQ(out.find(">> Image: ") != std::string::npos, c.images.size() > 1);
        EXPECT_EQ(err.empty(), c.status != 2) << err;
    }
}

} // namespace
