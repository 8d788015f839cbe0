// DATs as they are downloaded: a zip holding the DAT, a gzipped DAT, or the
// DAT itself. Reads zip's central directory (Zip64 included) and inflates
// with zlib; everything is in memory, within bounds that keep a small
// archive from expanding without end.
#pragma once

#include "read_error.h"

#include <cstdint>
#include <string>
#include <vector>

// At most this much text from one DAT file, and from one zip member or gzip
// stream at most ratio times its compressed size.
struct ArchiveBounds {
    uint64_t total = 1ull << 30;
    uint64_t ratio = 1000;
};
// The bounds in force; tests set small ones.
ArchiveBounds archive_bounds(void);
void archive_set_bounds(ArchiveBounds bounds);

struct ArchiveText {
    std::string name; // the member's name in a zip; "" for a gzip stream or a plain file
    std::string text;
};

// What archive_unpack found: the texts to read, and the members of a zip that
// are left out because their names do not end in .dat or .xml.
struct ArchiveContents {
    std::vector<ArchiveText> texts;
    std::vector<std::string> left_out;
};

// Unpacks a file's bytes, which it takes over: a zip gives each member whose
// name ends in .dat or .xml (any case), a gzip stream its text, anything else
// is the text itself. What is wrong is told in words that name the member
// concerned (a truncated or damaged archive, a CRC that does not
// match, an encrypted member or one packed with another method, a split
// archive, no DAT inside, a bound passed).
// Returns true, or false with that in err (no line).
bool archive_unpack(std::string &&data, ArchiveContents *out, ReadError *err);
