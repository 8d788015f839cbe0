/*
 * Computes the reference fingerprints. sums_of hashes bytes in memory with zlib for CRC32 and
 * OpenSSL for MD5 and SHA-1. sums_of_file streams the file through zlib in 1 MiB pieces, and runs
 * md5sum and sha1sum as child processes, keeping the first word of each program's output.
 */
#include "sums.h"

#include "child.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

namespace kit {
namespace {

std::string hex(const unsigned char *d, unsigned n)
{
    std::string s;
    char two[3];
    for (unsigned i = 0; i < n; i++) {
        std::snprintf(two, sizeof two, "%02x", d[i]);
        s += two;
    }
    return s;
}

std::string crc_hex(uLong crc)
{
    char text[9];
    // Eight zero-padded lower-case digits: a CRC of 0x1A2B gives "00001a2b".
    std::snprintf(text, sizeof text, "%08lx", crc);
    return text;
}

// The first word program prints for path.
std::string first_word_of(const std::string &program, const std::string &path)
{
    Options o;
    o.program = "/usr/bin/" + program;
    o.args = {path};
    o.keys = Keys::Null;
    o.watchdog_ms = 0; // a 4 GiB image takes a while
    try {
        Child child(o);
        // With no watchdog, the child is given up to ten minutes to finish.
        child.wait_exit(600000);
        std::string out = child.out().text();
        // The programs print the digest, then a space and the name, so the text before the first
        // space is the digest; output with no space is kept whole.
        return out.substr(0, out.find(' '));
    } catch (const std::exception &) {
        return "(" + program + " did not run)";
    }
}

} // namespace

Sums sums_of(const std::vector<std::uint8_t> &data)
{
    auto digest = [&](const EVP_MD *md) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
        return hex(d, n);
    };
    // crc32(0, Z_NULL, 0) gives zlib's starting value; crc32_z then takes the length as a size_t.
    return {crc_hex(crc32_z(crc32(0L, Z_NULL, 0), data.data(), data.size())), digest(EVP_md5()),
            digest(EVP_sha1())};
}

Sums sums_of_file(const std::string &path)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    std::ifstream in(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    // A short last read fails the stream but leaves gcount set, so its bytes are still summed: a
    // 1.5 MiB file is summed as 1 MiB, then 0.5 MiB. An empty file makes no call and keeps the
    // starting value.
    while (in.read(piece.data(), (std::streamsize)piece.size()) || in.gcount() > 0)
        crc = crc32_z(crc, (const Bytef *)piece.data(), (size_t)in.gcount());
    return {crc_hex(crc), first_word_of("md5sum", path), first_word_of("sha1sum", path)};
}

} // namespace kit
