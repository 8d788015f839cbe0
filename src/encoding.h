// A DAT's text brought to UTF-8 before a reader sees it, so that the XML
// parsers and the text-form reader all take UTF-8 and nothing is decoded
// twice.
#pragma once

#include "read_error.h"

#include <string>

// Converts an XML document to UTF-8 in place: a UTF-8 byte-order mark is
// dropped, a UTF-16 one (either byte order) decides the encoding; otherwise
// the declaration's encoding does, windows-1252 and ISO-8859-1 alike read as
// Windows-1252, as browsers read them. The declaration then says UTF-8.
// Returns true, or false with what is wrong in err (no line).
bool encoding_xml_to_utf8(std::string &text, ReadError *err);
// Converts a plain text (the clrmamepro form) to UTF-8 in place: a UTF-16
// byte-order mark is honoured, a UTF-8 one dropped; a text that is not valid
// UTF-8 is read as Windows-1252, so the result is always valid UTF-8: it
// cannot fail.
void encoding_text_to_utf8(std::string &text);
// Whether s[0..len) is well-formed UTF-8.
bool encoding_valid_utf8(const char *s, size_t len);
// Whether s[0..len) is the text lower (given in lower case), whatever the case
// of s's ASCII letters.
bool ascii_same_nocase(const char *s, size_t len, const char *lower);
