// The loaded DATs as one table: every entry, the games they belong to, each
// DAT's header, and every name in one block. dat.cpp fills it from tables
// read on their own (dat_read.cpp); the verdicts (dat_verdict.cpp) read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum { ENTRY_GOOD, ENTRY_BAD_DUMP };

struct DatEntry {
    uint64_t size;
    size_t game; // index in games
    size_t file; // offset of the rom's name in the arena
    uint32_t crc32;
    unsigned char has; // DAT_HAS_ flags
    unsigned char status;
    bool sheet;
    unsigned char md5[16];
    unsigned char sha1[20];
};

struct DatGame {
    size_t name;         // offset in the arena
    unsigned data_files; // its files that can verify: entries that are not sheets
    uint32_t dat;        // index in dats
};

struct DatSource {
    size_t name, version; // offsets in the arena: the header's ("" where absent)
    size_t label;         // how a verdict names it: "NAME, version V", or its file's name
};

struct DatTable {
    std::string arena; // every name, each ended by a null
    std::vector<DatEntry> entries;
    std::vector<DatGame> games;
    std::vector<DatSource> dats;
    size_t games_with_entries = 0;
};

// Everything loaded so far.
extern DatTable dat_table;

// Adds a table read on its own to the end of another: its names move to the
// end of the arena, its games and DATs to the ends of theirs (a game's DAT
// index counts from the first DAT it adds, or from the next to come where
// it adds none). from is left empty or in pieces.
void dat_table_append(DatTable &to, DatTable &from);
// Room in to for all of more, which is to be appended next: the tables are
// then copied once and take no more room than they need.
void dat_table_reserve(DatTable &to, const std::vector<DatTable> &more);

// A name kept in the table's arena.
inline const char *dat_text_at(size_t offset)
{
    return dat_table.arena.c_str() + offset;
}

// Exactly 2 * n hex digits into n bytes; a CRC32's 8 digits into its value.
bool dat_parse_hex(const char *s, unsigned char *out, size_t n);
bool dat_parse_crc(const char *s, uint32_t *crc);
