// Fuzzes the DAT reader, dat_load_memory(), with arbitrary files: zip and
// gzip archives, the encodings, logiqx XML and the clrmamepro text form all
// read the same bytes.
//
// Checked for every input:
//  - a failed load keeps nothing; a successful one keeps at least one DAT
//    and one entry;
//  - loading the same file again gives the same result, with twice the
//    entries;
//  - the verdict on an image made from the input's first bytes is one of
//    the four, and its words say the same;
//  - the text encoding step always gives valid UTF-8.
#include "archive.h"
#include "check.h"
#include "dat.h"
#include "dat_build.h"
#include "dat_verdict.h"
#include "encoding.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Far below the tool's own bounds, so that an archive that expands
    // cannot take the fuzzer's memory.
    archive_set_bounds(ArchiveBounds{16 << 20, 1000});
    const char *text = (const char *)data;

    std::string converted(text, size);
    encoding_text_to_utf8(converted);
    CHECK(encoding_valid_utf8(converted.data(), converted.size()));

    bool first = dat_load_memory("fuzz.dat", text, size);
    size_t dats = dat_count(), entries = dat_entries();
    if (!first) {
        CHECK(dats == 0 && entries == 0 && dat_games() == 0);
    } else {
        CHECK(dats >= 1 && entries >= 1 && dat_games() >= 1);
    }
    CHECK(dat_load_memory("fuzz.dat", text, size) == first);
    CHECK(dat_count() == 2 * dats && dat_entries() == 2 * entries);

    // An image named by the input's first bytes: its size, and its
    // fingerprints taken from the hex digits that follow.
    char hex[8 + 32 + 40 + 1] = {0};
    size_t n = 0;
    for (size_t i = 2; i < size && n < sizeof hex - 1; i++)
        if (strchr("0123456789abcdefABCDEF", data[i]) && data[i])
            hex[n++] = (char)data[i];
    char crc[9] = {0}, md5[33] = {0}, sha1[41] = {0};
    memcpy(crc, hex, n < 8 ? n : 8);
    if (n > 8)
        memcpy(md5, hex + 8, n - 8 < 32 ? n - 8 : 32);
    if (n > 40)
        memcpy(sha1, hex + 40, n - 40);
    DatImage image = kit::dat::image_from_hex(size >= 2 ? (uint64_t)(data[0] | data[1] << 8) : 0,
                                              crc, md5, sha1);
    int verdict = dat_check(&image);
    const char *words = dat_verdict_text();
    switch (verdict) {
    case DAT_VERIFIED: CHECK(strncmp(words, "verified: ", 10) == 0); break;
    case DAT_BAD_DUMP: CHECK(strncmp(words, "matches a known bad dump: ", 26) == 0); break;
    case DAT_SAME_SIZE:
        CHECK(strncmp(words, "no match; same size as ", 23) == 0 ||
              (strncmp(words, "no match; ", 10) == 0 && strstr(words, " entries have this size")));
        break;
    case DAT_NO_MATCH: CHECK(strncmp(words, "no match in ", 12) == 0); break;
    default: CHECK(!"a verdict of its own");
    }
    dat_reset();
    return 0;
}
