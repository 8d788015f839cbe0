// The reference fingerprints the tests compare the tool's with: CRC32 by
// zlib, MD5 and SHA-1 by OpenSSL for bytes in memory, by md5sum and sha1sum
// (coreutils) for a file on disk. Lower-case hexadecimal, as the tool prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

struct Sums {
    std::string crc32, md5, sha1;
};

Sums sums_of(const std::vector<std::uint8_t> &data);
// A file of any size, read in pieces; a program that does not run gives
// "(md5sum did not run)" in its place.
Sums sums_of_file(const std::string &path);

} // namespace kit
