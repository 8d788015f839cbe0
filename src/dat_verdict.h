// The verdict on an image against the entries of the loaded DATs (dat.h).
#pragma once

#include "digests.h"

#include <cstddef>
#include <cstdint>

// Which fingerprints an entry has: the same flags as an image's.
enum {
    DAT_HAS_CRC32 = DIGEST_HAS_CRC32,
    DAT_HAS_MD5 = DIGEST_HAS_MD5,
    DAT_HAS_SHA1 = DIGEST_HAS_SHA1,
};

// What is known of one image: its size and fingerprints as bytes, as the
// digests made them (sums.known tells which are known).
struct DatImage {
    uint64_t size;
    Digests sums;
};

enum {
    DAT_VERIFIED = 0,  // a good entry has the image's size and fingerprints
    DAT_SAME_SIZE = 1, // no entry does, but one has the image's size
    DAT_NO_MATCH = 2,  // no entry has even the size
    DAT_BAD_DUMP = 3,  // only an entry marked as a known bad dump matches
};

// Judges an image against the loaded entries: an entry matches when it has
// the same size and the same SHA-1, or where it has no SHA-1 the same MD5,
// or where it has neither the same CRC32. A nodump entry never matches. The
// same entry (game name and fingerprints) found twice is named once. Returns
// a DAT_ verdict; dat_verdict_text() then tells it in words:
//   "verified: GAME" (several separated by "; "), or "verified by CRC32
//     only: GAME" where every match rests on a CRC32 alone; where the game has more
//     than one data file, or the match is its sheet: "GAME: FILE (one of N
//     data files)" or "GAME: FILE (its sheet; N data files)"
//   "matches a known bad dump: GAME" (named as above)
//   "no match; same size as GAME, but the fingerprints differ" (up to three
//     names: "A and B", "A, B and C"); past three "no match; N entries have
//     this size"
//   "no match in N games"
int dat_check(const DatImage *image);
// The words for the last dat_check, valid until the next one.
const char *dat_verdict_text(void);
// For a last verdict of DAT_VERIFIED or DAT_BAD_DUMP, the names it gives
// without the words before them; "" otherwise.
const char *dat_verdict_names(void);
