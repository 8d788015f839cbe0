// One DAT file's bytes, whichever container, encoding and form, read into a
// table of its own (dat_table.h), with what there is to say about it. Touches
// nothing shared and prints nothing, so that several files can be read at
// once; dat.cpp says what is to be said and adds the tables in order.
#pragma once

#include "dat_table.h"

#include <string>
#include <vector>

// "trawler: WHAT: WHY" to come, for a file or one of its members.
struct DatNote {
    std::string what, why;
};

// Reads data, the bytes of the file named name (used in the notes and, where
// a DAT has no name in its header, to name it); a text of pieces_from bytes
// or more is read in pieces on threads (dat_pieces.h). Returns true with the
// entries in table and notes of what was left out (entries skipped, members
// of a zip that are not DATs); false with the reason as the last note, where
// table is then to be dropped.
bool dat_read(const std::string &name, std::string &&data, size_t pieces_from, DatTable *table,
              std::vector<DatNote> *notes);

// Whether a file or game name carries the naming conventions' bad-dump flag:
// a bracketed token "[b]", "[b1]", "[b2]"..., or "[b" or "[bN" followed by a
// space and more ("[b corrupt file]").
bool dat_bad_dump_flag(const char *name);
