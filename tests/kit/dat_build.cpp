/*
 * Builds test DAT inputs as text: logiqx XML put together by string concatenation from rom, game
 * and datafile pieces, and the compressed containers around them. deflate_raw and gzip both go
 * through one zlib deflate helper that differs only in window bits. zip writes each member's local
 * header, data and optional descriptor into one buffer while it gathers the central directory in
 * another, then appends the directory and its end records. The Member fields let a test bend
 * single fields of those records and leave the rest as they are.
 */
#include "dat_build.h"

#include "dat_table.h"

#include <zlib.h>

#include <cstring>

namespace kit::dat {

// The fingerprints of the three bytes "abc" in lower-case hex, as the header names them.
const char *const ABC_CRC = "352441c2";
const char *const ABC_MD5 = "900150983cd24fb0d6963f7d28e17f72";
const char *const ABC_SHA1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
// Digests with the same hex lengths as SHA-1 and MD5 that differ from ABC's, for a rom that must
// not match.
const char *const OTHER_SHA1 = "0000000000000000000000000000000000000001";
const char *const OTHER_MD5 = "00000000000000000000000000000001";

DatImage image_from_hex(uint64_t size, const char *crc32, const char *md5, const char *sha1)
{
    // sums starts value-initialized, so a digest whose text fails to parse leaves both its bytes
    // and its known bit clear.
    DatImage image = {size, {}};
    Digests &sums = image.sums;
    if (dat_parse_crc(crc32, &sums.crc32))
        sums.known |= DIGEST_HAS_CRC32;
    if (dat_parse_hex(md5, sums.md5, sizeof sums.md5))
        sums.known |= DIGEST_HAS_MD5;
    if (dat_parse_hex(sha1, sums.sha1, sizeof sums.sha1))
        sums.known |= DIGEST_HAS_SHA1;
    return image;
}

std::string rom(const std::string &name, const std::string &attrs)
{
    // name and attrs go in unescaped, so a test can write entities or odd attributes exactly as it
    // wants them.
    return "    <rom name=\"" + name + "\" " + attrs + "/>\n";
}

std::string rom3(const std::string &name, const std::string &sha1, const std::string &more)
{
    return rom(name, "size=\"3\" sha1=\"" + sha1 + "\"" + more);
}

std::string game(const std::string &name, const std::string &roms, const char *element,
                 const std::string &attrs)
{
    // The description repeats name; attrs follows the name directly, so it must start with its own
    // space.
    return std::string("  <") + element + " name=\"" + name + "\"" + attrs +
           ">\n    <description>" + name + "</description>\n" + roms + "  </" + element + ">\n";
}

std::string datafile(const std::string &games, const Header &header)
{
    std::string out = "<?xml version=\"1.0\"?>\n";
    if (header.doctype)
        out += "<!DOCTYPE datafile PUBLIC \"-//Logiqx//DTD ROM Management Datafile//EN\" "
               "\"http://www.logiqx.com/Dats/datafile.dtd\">\n";
    out += "<datafile>\n";
    // Either name or version is enough to write the header; the other then appears as an empty
    // element.
    if (!header.name.empty() || !header.version.empty())
        out += "  <header>\n    <name>" + header.name + "</name>\n    <version>" + header.version +
               "</version>\n  </header>\n";
    return out + games + "</datafile>\n";
}

std::string bare(const std::string &games)
{
    // Both fields empty suppress the header and false drops the DOCTYPE, which leaves only the XML
    // declaration and the datafile element around games.
    return datafile(games, Header{"", "", false});
}

namespace {

std::string deflated(const std::string &data, int window_bits, int level)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // Negative window bits give raw deflate with no wrapper, and 16 added to them gives a gzip
    // header and trailer, as zlib defines.
    deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus slack is room for the whole stream, so the single Z_FINISH call below
    // completes it and total_out is its length.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = (Bytef *)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef *)&out[0];
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Appends the low bytes of v, lowest first: le(out, 0x0102, 2) adds 0x02 then 0x01.
void le(std::string &out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out += (char)(v >> (8 * i) & 0xFF);
}

} // namespace

std::string deflate_raw(const std::string &data, int level)
{
    return deflated(data, -MAX_WBITS, level);
}

std::string gzip(const std::string &data, int level)
{
    return deflated(data, 16 + MAX_WBITS, level);
}

std::string zip(const std::vector<Member> &members, bool zip64_end, int disk,
                const std::string &comment)
{
    std::string out, dir;
    for (const Member &m : members) {
        // Method 8 is deflate; any other method stores data as it is, so a test can name an
        // unknown method and still get readable bytes.
        std::string packed = m.method == 8 ? deflate_raw(m.data, m.level) : m.data;
        // The CRC covers the uncompressed data, as zip requires; crc_xor then changes it only
        // where it is nonzero.
        uint32_t crc = (uint32_t)crc32(0, (const Bytef *)m.data.data(), (uInt)m.data.size());
        crc ^= m.crc_xor;
        // declared_size replaces only the uncompressed size; the compressed size always stays the
        // real length of packed.
        uint64_t size = m.declared_size >= 0 ? (uint64_t)m.declared_size : m.data.size();
        // The local header starts where the output ends now, which is the offset the central entry
        // records.
        uint64_t offset = out.size();
        uint16_t flags = (m.encrypted ? 1 : 0) | (m.descriptor ? 8 : 0);
        // One writer serves both records: the central one adds version-made-by, comment length,
        // disk, attributes and the offset, which the local one lacks.
        auto header = [&](std::string &h, bool central) {
            le(h, central ? 0x02014b50 : 0x04034b50, 4);
            if (central)
                le(h, 45, 2);
            le(h, 45, 2);
            le(h, flags, 2);
            le(h, m.method, 2);
            le(h, 0, 4); // time and date
            // With a descriptor the local header's CRC and sizes are zero, and the real ones
            // follow the data in the descriptor record.
            bool empty = m.descriptor && !central;
            le(h, empty ? 0 : crc, 4);
            // 0xFFFFFFFF marks a Zip64 size; the real sizes and offset then go in the extra field
            // with tag 1 and 24 bytes of data, which only the central record carries.
            le(h, empty ? 0 : m.zip64 ? 0xFFFFFFFFu : packed.size(), 4);
            le(h, empty ? 0 : m.zip64 ? 0xFFFFFFFFu : size, 4);
            le(h, m.name.size(), 2);
            std::string extra;
            if (m.zip64 && central) {
                le(extra, 1, 2);
                le(extra, 24, 2);
                le(extra, size, 8);
                le(extra, packed.size(), 8);
                le(extra, offset, 8);
            }
            le(h, extra.size(), 2);
            if (central) {
                le(h, 0, 2); // comment
                le(h, 0, 2); // disk
                le(h, 0, 2);
                le(h, 0, 4);
                le(h, m.zip64 ? 0xFFFFFFFFu : offset, 4);
            }
            h += m.name + extra;
        };
        header(out, false);
        out += packed;
        if (m.descriptor) {
            le(out, 0x08074b50, 4);
            le(out, crc, 4);
            le(out, packed.size(), 4);
            le(out, size, 4);
        }
        header(dir, true);
    }
    // The central directory goes right after the last member's data; dir_at is its offset for the
    // end records.
    uint64_t dir_at = out.size();
    out += dir;
    if (zip64_end) {
        // The Zip64 end record comes first, then its locator pointing back to it; the locator's
        // last field is the disk count, 2 when disk names another part.
        uint64_t end64_at = out.size();
        le(out, 0x06064b50, 4);
        le(out, 44, 8);
        le(out, 45, 2);
        le(out, 45, 2);
        le(out, disk, 4);
        le(out, disk, 4);
        le(out, members.size(), 8);
        le(out, members.size(), 8);
        le(out, dir.size(), 8);
        le(out, dir_at, 8);
        le(out, 0x07064b50, 4);
        le(out, 0, 4);
        le(out, end64_at, 8);
        le(out, disk ? 2 : 1, 4);
    }
    le(out, 0x06054b50, 4);
    // With Zip64 the classic end record's counts and offsets are all saturated, so a reader must
    // use the Zip64 record; otherwise disk is written both as this disk and as the directory's
    // disk.
    le(out, zip64_end ? 0xFFFF : disk, 2);
    le(out, zip64_end ? 0xFFFF : disk, 2);
    le(out, zip64_end ? 0xFFFF : members.size(), 2);
    le(out, zip64_end ? 0xFFFF : members.size(), 2);
    le(out, zip64_end ? 0xFFFFFFFFu : dir.size(), 4);
    le(out, zip64_end ? 0xFFFFFFFFu : dir_at, 4);
    // The comment length goes in the record, and the comment is the last thing in the archive.
    le(out, comment.size(), 2);
    return out + comment;
}

} // namespace kit::dat
