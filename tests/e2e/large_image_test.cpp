// --verify on an image over 4 GiB: offsets past 32 bits through the real
// image reads, against md5sum, sha1sum and zlib's CRC32. It takes a minute or
// more on a busy machine, so it has a program and a time limit of its own.
#include "harness.h"

#include <zlib.h>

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
    auto first_word = [](FILE *p) {
        std::string out;
        char line[256];
        if (p && fgets(line, sizeof line, p))
            out = line;
        if (p)
            pclose(p);
        return out.substr(0, out.find(' '));
    };
    // CRC32 of the same bytes through zlib, the runs of zeros joined on by
    // crc32_combine rather than read.
    const std::vector<Bytef> zeros(1 << 16);
    auto crc_of_zeros = [&](std::uint64_t n) {
        uLong crc = crc32(0, zeros.data(), (uInt)(n % zeros.size()));
        uLong block = crc32(0, zeros.data(), (uInt)zeros.size());
        for (std::uint64_t blocks = n / zeros.size(), len = zeros.size(); blocks;
             blocks >>= 1, block = crc32_combine(block, block, (z_off_t)len), len *= 2)
            if (blocks & 1)
                crc = crc32_combine(crc, block, (z_off_t)len);
        return crc;
    };
    const Bytef marks[2] = {0x5a, 0xa5};
    const std::uint64_t gap1 = (4ull << 30) - 4, gap2 = size - 1 - (4ull << 30);
    uLong crc = crc32(0, marks, 2);
    crc = crc32_combine(crc, crc_of_zeros(gap1), (z_off_t)gap1);
    crc = crc32_combine(crc, crc32(0, marks, 2), 2);
    crc = crc32_combine(crc, crc_of_zeros(gap2), (z_off_t)gap2);
    crc = crc32_combine(crc, crc32(0, marks, 1), 1);
    char crc_hex[9];
    snprintf(crc_hex, sizeof crc_hex, "%08lx", crc);

    Launch l;
    l.args = {"--verify", path};
    l.set_port = false;
    l.own_waits_ms = 300000; // reading 4 GiB takes minutes on a busy machine
    Finished r = Process(l).finish(300000);
    // The two reference programs side by side, once trawler is done.
    FILE *md5sum = popen(("md5sum " + path).c_str(), "r");
    FILE *sha1sum = popen(("sha1sum " + path).c_str(), "r");
    EXPECT_TRUE(r.exited(1)) << r.err;
    EXPECT_EQ(r.out, ">> Size: " + std::to_string(size) + " bytes\n>> CRC32: " + crc_hex +
                         "\n>> MD5: " + first_word(md5sum) + "\n>> SHA-1: " + first_word(sha1sum) +
                         "\n");
}

} // namespace
} // namespace e2e
