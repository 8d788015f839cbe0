// Known discs from DAT files, and the verdict on an image against them.
//
// A DAT (logiqx XML, as the disc-preservation projects publish them) lists
// discs as game elements (machine in newer DATs), each with rom elements that
// carry the image's size, crc, md5 and sha1. Every rom with a size and at
// least one fingerprint is an entry named by its game's name attribute.
#pragma once

#include <cstddef>
#include <cstdint>

// What is known of one image: its size and fingerprints in hex, as the
// summary prints them.
struct DatImage {
    uint64_t size;
    const char *crc32; // 8 hex digits
    const char *md5;   // 32
    const char *sha1;  // 40
};

enum {
    DAT_VERIFIED = 0,  // an entry has the image's size and fingerprints
    DAT_SAME_SIZE = 1, // no entry does, but one has the image's size
    DAT_NO_MATCH = 2,  // no entry has even the size
};

// Reads a DAT file and adds its entries to those loaded before. Returns 0; or
// 2 after "trawler: FILE: line N: what is wrong" on standard error, adding
// nothing. Entries that lack a size or have a fingerprint that is not hex of
// the right length are skipped, and their number is shown on standard error.
int dat_load(const char *path);
// The same for a DAT already in memory; name is used in the messages.
int dat_load_memory(const char *name, const char *data, size_t len);
// Forgets every DAT loaded.
void dat_reset(void);

// How many DATs and entries are loaded.
size_t dat_count(void);
size_t dat_entries(void);
// The i-th DAT's own name and version from its header ("" where absent).
const char *dat_name(size_t i);
const char *dat_version(size_t i);

// Judges an image against the loaded entries: an entry matches when it has
// the same size and the same SHA-1, or where it has no SHA-1 the same MD5,
// or where it has neither the same CRC32. Returns DAT_VERIFIED,
// DAT_SAME_SIZE or DAT_NO_MATCH; dat_verdict_text() then tells it in words:
//   "verified: NAME" (several names separated by "; ")
//   "no match; same size as NAME, but the fingerprints differ" (where
//     several entries have that size: "NAME and N other entries")
//   "no match in N entries"
int dat_check(const DatImage *image);
// The words for the last dat_check, valid until the next one.
const char *dat_verdict_text(void);
