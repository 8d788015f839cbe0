// --verify on an image over 4 GiB: offsets past 32 bits through the real
// image reads, against md5sum, sha1sum and zlib's CRC32 (kit/sums.h). It takes a minute or
// more on a busy machine, so it has a program and a time limit of its own.
#include "harness.h"
#include "sums.h"

#include <cstdio>
#include <fstream>

namespace e2e {
namespace {

// The offsets past 4 GiB: a sparse image with marks on either side of the
// 32-bit boundary and at its end, against md5sum and sha1sum. Slow under the
// sanitizers, which check nothing more here: left to the plain build.
TEST(Verify, AnImageOver4GiBHasTheReferenceFingerprints)
{
#ifdef TRAWLER_SANITIZED
    GTEST_SKIP() << "left to the build without sanitizers";
#endif
    TempDir dir;
    const std::string path = dir / "large.img";
    const std::uint64_t size = (4ull << 30) + 4097;
    {
        std::ofstream f(path, std::ios::binary);
        for (std::uint64_t at : {std::uint64_t(0), std::uint64_t((4ull << 30) - 2), size - 1}) {
            f.seekp((std::streamoff)at);
            f.write("\x5a\xa5", at == size - 1 ? 1 : 2);
        }
    }
    Launch l;
    l.args = {"--verify", path};
    l.set_port = false;
    l.own_waits_ms = 300000; // reading 4 GiB takes minutes on a busy machine
    Finished r = Process(l).finish(300000);
    const kit::Sums sums = kit::sums_of_file(path);
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.out, ">> Size: " + std::to_string(size) + " bytes\n>> CRC32: " + sums.crc32 +
                         "\n>> MD5: " + sums.md5 + "\n>> SHA-1: " + sums.sha1 + "\n");
}

} // namespace
} // namespace e2e
