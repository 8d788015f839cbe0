// The fingerprints against published and independently computed vectors, fed
// whole and in pieces, and started afresh between dumps. The same table runs
// against every platform's implementation.
#include "digests.h"
#include "fingerprints.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string bytes_0_to_255(size_t repeats)
{
    std::string s;
    for (size_t r = 0; r < repeats; r++)
        for (int b = 0; b < 256; b++)
            s.push_back((char)b);
    return s;
}

struct Vector {
    const char *name;
    std::string data;
    const char *crc32, *md5, *sha1;
};

const Vector VECTORS[] = {
    {"empty", "", "00000000", "d41d8cd98f00b204e9800998ecf8427e",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", "352441c2", "900150983cd24fb0d6963f7d28e17f72",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"fox", "The quick brown fox jumps over the lazy dog", "414fa339",
     "9e107d9d372bb6826bd81d3542a419d6", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    {"million_a", std::string(1000000, 'a'), "dc25bfbc", "7707d6ae4e027c70eea2a935c2296f21",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"every_byte_value", bytes_0_to_255(300), "bb9cf916", "97ab7d414a0df5138afc887ee74a0aff",
     "a95b7b1b4576c981b236d7dbfc57c0baeeaf04ec"},
};

// Piece sizes: single bytes, an odd size across block boundaries, a frame's
// whole payload, everything at once.
const size_t PIECES[] = {1, 61, 63416, 0};

// The three in hex, as the summary prints them.
struct Hex {
    char crc32[FINGERPRINT_TEXT], md5[FINGERPRINT_TEXT], sha1[FINGERPRINT_TEXT];
};

Hex hex_of(const Digests &d)
{
    Hex h;
    fingerprint_hex(d, DIGEST_HAS_CRC32, h.crc32);
    fingerprint_hex(d, DIGEST_HAS_MD5, h.md5);
    fingerprint_hex(d, DIGEST_HAS_SHA1, h.sha1);
    return h;
}

Hex digest_of(const std::string &data, size_t piece)
{
    digests_begin();
    const unsigned char *p = (const unsigned char *)data.data();
    size_t step = piece ? piece : data.size();
    for (size_t at = 0; at < data.size(); at += step)
        digests_add(p + at, std::min(step, data.size() - at));
    Digests out;
    digests_end(&out);
    return hex_of(out);
}

TEST(Digests, KnownVectorsWholeAndInPieces)
{
    for (const Vector &v : VECTORS)
        for (size_t piece : PIECES) {
            if (piece == 1 && v.data.size() > 100000)
                continue; // a million calls prove nothing more than 76800
            SCOPED_TRACE(std::string(v.name) + ", pieces of " + std::to_string(piece));
            Hex d = digest_of(v.data, piece);
            EXPECT_STREQ(d.crc32, v.crc32);
            EXPECT_STREQ(d.md5, v.md5);
            EXPECT_STREQ(d.sha1, v.sha1);
        }
}

TEST(Digests, BeginForgetsThePreviousDump)
{
    digests_begin();
    digests_add((const unsigned char *)"xyz", 3);
    Digests first;
    digests_end(&first);

    // A second dump after a finished one, and one after a dump never finished.
    EXPECT_STREQ(digest_of("abc", 0).sha1, VECTORS[1].sha1);
    digests_begin();
    digests_add((const unsigned char *)"left over", 9);
    Hex d = digest_of("abc", 0);
    EXPECT_STREQ(d.crc32, VECTORS[1].crc32);
    EXPECT_STREQ(d.md5, VECTORS[1].md5);
    EXPECT_STREQ(d.sha1, VECTORS[1].sha1);
}

// Each digest on its own gives the same bytes as the three together; one the
// system did not make prints as "unknown".
TEST(Digests, EachOnItsOwnAndUnknownOnes)
{
    Digests each = {};
    for (int kind = 0; kind < DIGEST_KINDS; kind++) {
        Digest *d = digest_new(kind);
        ASSERT_NE(d, nullptr);
        digest_add(d, (const unsigned char *)"abc", 3);
        digest_end(d, &each);
    }
    Hex h = hex_of(each);
    EXPECT_STREQ(h.crc32, VECTORS[1].crc32);
    EXPECT_STREQ(h.md5, VECTORS[1].md5);
    EXPECT_STREQ(h.sha1, VECTORS[1].sha1);

    each.known = DIGEST_HAS_MD5;
    h = hex_of(each);
    EXPECT_STREQ(h.crc32, "unknown");
    EXPECT_STREQ(h.md5, VECTORS[1].md5);
    EXPECT_STREQ(h.sha1, "unknown");
}

} // namespace
