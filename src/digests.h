// The fingerprints of a dump: CRC32, MD5 and SHA-1 of the bytes it saved,
// computed piece by piece as the payloads arrive. They travel as bytes;
// fingerprints.h prints them. The platform gives each digest on its own
// (digest_new ...); digests.cpp makes the three together from them.
#pragma once

#include <cstddef>
#include <cstdint>

// Which fingerprints a Digests holds.
enum { DIGEST_HAS_CRC32 = 1, DIGEST_HAS_MD5 = 2, DIGEST_HAS_SHA1 = 4 };

// The three fingerprints as bytes, in the order each is printed.
struct Digests {
    uint32_t crc32;
    unsigned char md5[16];
    unsigned char sha1[20];
    unsigned known; // DIGEST_HAS_ flags: a digest the system refused is unknown
};

// Starts the three afresh (a dump never finished is forgotten).
void digests_begin(void);
// Adds len more bytes, of any length, to all three.
void digests_add(const unsigned char *data, size_t len);
// The fingerprints of everything added since digests_begin; one that could
// not be made (out of memory, or refused by the system) is unknown.
void digests_end(Digests *out);

// One fingerprint on its own, so that the three can be computed side by side,
// each on a thread of its own. A Digest is used by one thread at a time.
enum { DIGEST_CRC32, DIGEST_MD5, DIGEST_SHA1, DIGEST_KINDS };
struct Digest;

// A fresh digest of one of the kinds above; null when out of memory.
Digest *digest_new(int kind);
// Adds len more bytes, of any length.
void digest_add(Digest *d, const unsigned char *data, size_t len);
// Writes the fingerprint of everything added into its own field of *out and
// its flag into out->known, where it was made (the other fields are left
// alone), and frees d.
void digest_end(Digest *d, Digests *out);
// Frees d without finishing it; null is allowed.
void digest_free(Digest *d);
