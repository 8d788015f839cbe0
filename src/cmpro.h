// The clrmamepro text form of a DAT, read into the same events as a logiqx
// XML document gives, so that one set of handlers reads both:
//
//   clrmamepro ( name "Some Discs" version 2026-12-12 )
//   game ( name "Disc (USA)" rom ( name "Disc (USA).iso" size 3 crc 352441C2
//          md5 ... sha1 ... flags baddump ) )
//
// Values are quoted or bare words; game, machine and resource blocks become
// game elements with their name, rom lines rom elements with name, size,
// crc, md5, sha1 and status (from flags or status). The header's name and
// version become a header element's children. disk lines and every other key
// or block are passed over.
#pragma once

#include "xml.h"

#include <cstddef>

// Reads data[0..len), UTF-8, giving the events of
//   <datafile><header><name>..</name><version>..</version></header>
//   <game name=".."><rom name=".." size=".." .../>...</game>...</datafile>
// Returns true, or false with the reason and its line in err (a parenthesis
// missing or too many, a quote that does not end, a handler's reason).
bool cmpro_parse(const char *data, size_t len, const XmlEvents *events, void *ctx, ReadError *err);
