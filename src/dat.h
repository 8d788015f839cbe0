// Known discs from DAT files, and the verdict on an image against them.
//
// A DAT lists discs (games) with the files of each: its size, crc, md5 and
// sha1. Two forms are read: logiqx XML (game or machine elements holding rom
// elements, through xml.h) and the clrmamepro text form (cmpro.h), either
// plain, gzipped or in a zip (archive.h), in UTF-8, UTF-16 or Windows-1252
// (encoding.h). Every rom with a size and at least one fingerprint is an
// entry; one marked baddump is kept as a known bad dump, one marked nodump
// (no good dump known) is left out. Sheet files (.cue, .gdi, .ccd, .m3u) are
// entries but not counted among a game's data files.
#pragma once

#include <cstddef>
#include <cstdint>

enum { DAT_HAS_CRC32 = 1, DAT_HAS_MD5 = 2, DAT_HAS_SHA1 = 4 };

// What is known of one image: its size and fingerprints as bytes; has tells
// which fingerprints are known.
struct DatImage {
    uint64_t size;
    unsigned has; // DAT_HAS_ flags
    uint32_t crc32;
    unsigned char md5[16];
    unsigned char sha1[20];
};

// An image from fingerprints in hex, as the summary prints them; one that is
// missing or not hex of the right length is left unknown.
DatImage dat_image_from_hex(uint64_t size, const char *crc32, const char *md5, const char *sha1);

enum {
    DAT_VERIFIED = 0,  // a good entry has the image's size and fingerprints
    DAT_SAME_SIZE = 1, // no entry does, but one has the image's size
    DAT_NO_MATCH = 2,  // no entry has even the size
    DAT_BAD_DUMP = 3,  // only an entry marked as a known bad dump matches
};

// Reads a DAT file and adds its entries to those loaded before. Returns 0; or
// 2 after "trawler: FILE: what is wrong" on standard error (with the line
// where one is known), adding nothing. Entries that lack a size or have a
// fingerprint that is not hex of the right length are skipped, and their
// number is shown on standard error; so are the members of a zip that are not
// DATs.
int dat_load(const char *path);
// The same for a file's bytes already in memory; name is used in the messages.
int dat_load_memory(const char *name, const char *data, size_t len);
// Forgets every DAT loaded.
void dat_reset(void);

// How many DATs, games (those with at least one entry) and entries are loaded.
size_t dat_count(void);
size_t dat_games(void);
size_t dat_entries(void);
// The i-th DAT's own name and version from its header ("" where absent).
const char *dat_name(size_t i);
const char *dat_version(size_t i);

// Judges an image against the loaded entries: an entry matches when it has
// the same size and the same SHA-1, or where it has no SHA-1 the same MD5,
// or where it has neither the same CRC32. A nodump entry never matches. The
// same entry (game name and fingerprints) found twice is named once. Returns
// a DAT_ verdict; dat_verdict_text() then tells it in words:
//   "verified: GAME" (several separated by "; "); where the game has more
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
