// Known discs from DAT files: reading them into the table of entries
// (dat_table.h) that the verdicts (dat_verdict.h) are judged against.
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

// Reads a DAT file, or every DAT in a folder and its subfolders (.dat,
// .xml, .zip and .gz, in the byte order of their paths, read on threads;
// links to folders are not followed), and adds their entries to those loaded
// before. A folder's file that cannot be read is told and left out, its
// other files counted in one line; a folder is refused (false) only where no
// DAT in it can be read.
//
// For a file: reads it and adds its entries to those loaded before. Returns
// true; or false after "trawler: FILE: what is wrong" on standard error (with
// the line where one is known), adding nothing. Entries that lack a size or have a
// fingerprint that is not hex of the right length are skipped, and their
// number is shown on standard error; so are the members of a zip that are not
// DATs.
bool dat_load(const char *path);
// The same for a file's bytes already in memory; name is used in the messages.
bool dat_load_memory(const char *name, const char *data, size_t len);
// Forgets every DAT loaded.
void dat_reset(void);
// A DAT file named alone whose text holds at least this many bytes (4 MiB
// unless set) is read in pieces on as many threads as there are cores;
// tests set a small size so that every text is.
void dat_set_pieces_from(size_t bytes);

// How many DATs, games (those with at least one entry) and entries are loaded.
size_t dat_count(void);
size_t dat_games(void);
size_t dat_entries(void);
// The i-th DAT's own name and version from its header ("" where absent).
const char *dat_name(size_t i);
const char *dat_version(size_t i);
