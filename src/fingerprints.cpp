/*
 * Turns the fingerprints a Digests holds into lower-case hex. Each one is printed only where its
 * flag is set in known; otherwise it reads "unknown". print_fingerprints writes the three summary
 * lines through one buffer.
 */
#include "fingerprints.h"

#include "message.h"

#include <cstdio>

const char *fingerprint_hex(const Digests &sums, unsigned flag, char text[FINGERPRINT_TEXT])
{
    if (!(sums.known & flag)) {
        snprintf(text, FINGERPRINT_TEXT, "unknown");
        return text;
    }
    // The CRC is split high byte first, so its hex reads as the number itself, e.g. 0x1234ABCD
    // prints as 1234abcd.
    unsigned char crc[4] = {(unsigned char)(sums.crc32 >> 24), (unsigned char)(sums.crc32 >> 16),
                            (unsigned char)(sums.crc32 >> 8), (unsigned char)sums.crc32};
    const unsigned char *bytes = flag == DIGEST_HAS_CRC32 ? crc
                                 : flag == DIGEST_HAS_MD5 ? sums.md5
                                                          : sums.sha1;
    size_t n = flag == DIGEST_HAS_CRC32 ? sizeof crc
               : flag == DIGEST_HAS_MD5 ? sizeof sums.md5
                                        : sizeof sums.sha1;
    static const char DIGITS[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    // The terminator goes at index 2n: 8 for CRC32, 32 for MD5, and 40 for SHA-1, the last cell of
    // FINGERPRINT_TEXT.
    text[2 * n] = '\0';
    return text;
}

void print_fingerprints(const Digests &sums)
{
    // One buffer serves all three lines, because each message call is done with the text before
    // the next fingerprint overwrites it.
    char text[FINGERPRINT_TEXT];
    message(">> CRC32: %s\n", fingerprint_hex(sums, DIGEST_HAS_CRC32, text));
    message(">> MD5: %s\n", fingerprint_hex(sums, DIGEST_HAS_MD5, text));
    message(">> SHA-1: %s\n", fingerprint_hex(sums, DIGEST_HAS_SHA1, text));
}
