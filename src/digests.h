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

// One fingerprint on its own, so that the three can be computed side by side,
// each on a thread of its own. A Digest is used by one thread at a time.
enum { DIGEST_CRC32, DIGEST_MD5, DIGEST_SHA1, DIGEST_KINDS };
struct Digest;

// A fresh digest of one of the kinds above; null when out of memory.
Digest *digest_new(int kind);
// Adds len more bytes, of any length.
void digest_add(Digest *d, const unsigned char *data, size_t len);
// Writes the fingerprint of everything added into its own field of *out (the
// other fields are left alone) and frees d.
void digest_end(Digest *d, DigestsHex *out);
// Frees d without finishing it; null is allowed.
void digest_free(Digest *d);
