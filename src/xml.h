// A small event interface over an XML parser, enough to read DAT files. The
// parser behind it is the platform's: libxml2 on POSIX systems, XmlLite on
// Windows.
//
// The document is untrusted. The parser reads only the bytes it is given: a
// DOCTYPE naming an external DTD is accepted, but nothing it points to is
// fetched or read, and entity expansion is bounded, so a document built to
// expand without end is an error rather than a hang.
#pragma once

#include "read_error.h"

#include <cstddef>

// Handlers for the parts of a document; each may be null. Names, attribute
// values and text are UTF-8. A handler returns null to go on, or a short
// description of what is wrong (a string that outlives the parse), which
// stops the parse and becomes its error.
struct XmlEvents {
    // An element starts; attrs holds name and value pairs, ended by a null.
    const char *(*start)(void *ctx, const char *name, const char **attrs);
    const char *(*end)(void *ctx, const char *name);
    // Character data of the current element, possibly in several pieces.
    const char *(*text)(void *ctx, const char *s, size_t len);
};

// Parses the whole document data[0..len), which is UTF-8 (a declaration, if
// there is one, says so: encoding.h converts a DAT first). Returns true when
// it is well formed and no handler stopped it; otherwise false, with the
// reason and its line in err.
bool xml_parse(const char *data, size_t len, const XmlEvents *events, void *ctx, ReadError *err);
