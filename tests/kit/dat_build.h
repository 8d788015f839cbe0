// DATs written for tests and benchmarks: logiqx XML built from its pieces,
// and the containers users download them in (gzip, zip) with the faults a
// test asks for. One deflate for all of them.
#pragma once

#include "dat_verdict.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kit::dat {

// "abc": 3 bytes with well-known fingerprints, and others of the same lengths.
extern const char *const ABC_CRC;
extern const char *const ABC_MD5;
extern const char *const ABC_SHA1;
extern const char *const OTHER_SHA1;
extern const char *const OTHER_MD5;

// An image of size bytes with these fingerprints in hex (either case), as a
// verdict takes it; one that is null or not hex of the right length is
// unknown.
DatImage image_from_hex(uint64_t size, const char *crc32, const char *md5, const char *sha1);

// <rom name="NAME" ATTRS/>, ATTRS as written (size="3" sha1="...").
std::string rom(const std::string &name, const std::string &attrs);
// A rom of "abc"'s size with that SHA-1, and more attributes after it.
std::string rom3(const std::string &name, const std::string &sha1, const std::string &more = "");
// A game (or machine) element with its description and its roms; attrs are
// more attributes for it, written as they are (` status="baddump"`).
std::string game(const std::string &name, const std::string &roms, const char *element = "game",
                 const std::string &attrs = "");

struct Header {
    std::string name = "Test &amp; Co"; // as XML text; no header where both are empty
    std::string version = "2026-12-12";
    bool doctype = false; // the logiqx DOCTYPE line, as the projects write it
};
// The whole document around the games; bare() without a header.
std::string datafile(const std::string &games, const Header &header = Header());
std::string bare(const std::string &games);

// data deflated: raw, as a zip member holds it, or as a gzip stream.
std::string deflate_raw(const std::string &data, int level = 9);
std::string gzip(const std::string &data, int level = 9);

// A zip archive's member, with the faults a test asks for.
struct Member {
    std::string name;
    std::string data;
    int method = 8;             // 0 stored, 8 deflated, or another
    bool encrypted = false;     // bit 0 of the flags
    bool descriptor = false;    // sizes and CRC only in the central directory
    bool zip64 = false;         // sizes and offset in a Zip64 extra field
    uint32_t crc_xor = 0;       // a CRC that does not match
    int64_t declared_size = -1; // a size the directory gives instead of the real one
    int level = 9;              // deflate's level
};
// The archive; zip64_end adds the Zip64 end records, disk names another part,
// comment is the archive's comment after its end record.
std::string zip(const std::vector<Member> &members, bool zip64_end = false, int disk = 0,
                const std::string &comment = "");

} // namespace kit::dat
