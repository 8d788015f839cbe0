// Fingerprints as text: the one hex printer, for the summary's lines and the
// dump's record.
#pragma once

#include "digests.h"

// Room for the longest text, SHA-1's 40 digits, and its null.
enum { FINGERPRINT_TEXT = 41 };

// The fingerprint that flag (DIGEST_HAS_CRC32, DIGEST_HAS_MD5 or
// DIGEST_HAS_SHA1) names, in lower-case hex, written into text; "unknown"
// where it was not made. Returns text.
const char *fingerprint_hex(const Digests &sums, unsigned flag, char text[FINGERPRINT_TEXT]);

// The three lines ">> CRC32: ", ">> MD5: ", ">> SHA-1: " of a summary, for a
// dump's and for an image checked on disk.
void print_fingerprints(const Digests &sums);
