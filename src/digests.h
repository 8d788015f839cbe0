// The fingerprints of a dump: CRC32, MD5 and SHA-1 of the bytes it saved,
// computed piece by piece as the payloads arrive.
#pragma once

#include <cstddef>

// Lower-case hexadecimal, each with its terminating null.
struct DigestsHex {
    char crc32[9];
    char md5[33];
    char sha1[41];
};

// Starts the three afresh.
void digests_begin(void);
// Adds len more bytes, of any length, to all three.
void digests_add(const unsigned char *data, size_t len);
// The fingerprints of everything added since digests_begin.
void digests_end(DigestsHex *out);
