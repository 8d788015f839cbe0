/*
 * Turns the bytes of a file into the texts it holds. A gzip stream is inflated into one text, and
 * each stored or deflated .dat or .xml member of a zip archive becomes a text with its name;
 * anything else is taken as one text as it stands. archive_unpack picks the path by the first
 * bytes. The zip path reads the end record and the central directory, then each member, checking
 * the directory's size against the bounds before inflating and the CRC after. Every path is held
 * to the shared bounds: a total for all texts of one archive together, and a ratio limiting how
 * far compressed bytes may expand.
 */
#include "archive.h"

#include "encoding.h"

#include <zlib.h>

#include <cstring>

namespace {

// Read by every unpack; archive_set_bounds replaces it and raises a ratio of 0 to 1, since
// room_for divides by the ratio.
ArchiveBounds bounds;

// Little-endian readers, as zip and gzip store their numbers; callers keep the bytes read within
// the data.
uint32_t le16(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

uint32_t le32(const unsigned char *p)
{
    return le16(p) | le16(p + 2) << 16;
}

uint64_t le64(const unsigned char *p)
{
    return (uint64_t)le32(p) | (uint64_t)le32(p + 4) << 32;
}

// Whole mebibytes, rounded down: 3 MiB and one byte reads "3 MiB".
std::string mib(uint64_t bytes)
{
    return std::to_string(bytes >> 20) + " MiB";
}

// The most a stream of compressed bytes may expand to, given what the
// archive's earlier texts already took.
uint64_t room_for(uint64_t compressed, uint64_t used)
{
    // Comparing with total / ratio keeps compressed * ratio from overflowing: with a total of 512
    // MiB and a ratio of 100, 1 MiB compressed may give 100 MiB, while 6 MiB (over 5.12 MiB) is
    // capped at the total.
    uint64_t by_ratio =
        compressed > bounds.total / bounds.ratio ? bounds.total : compressed * bounds.ratio;
    // What earlier texts left of the total, never below zero; the smaller of the two limits is the
    // room.
    uint64_t left = used < bounds.total ? bounds.total - used : 0;
    return by_ratio < left ? by_ratio : left;
}

std::string past_bounds(const std::string &what, uint64_t compressed, uint64_t used)
{
    // Names the bound that set the room: with nothing used, 1 MiB compressed, a 512 MiB total and
    // a ratio of 100, 0 + 100 MiB stays below 512 MiB, so the ratio is blamed.
    if (used + room_for(compressed, used) >= bounds.total)
        return what + "expands past " + mib(bounds.total) + ", more than a DAT may hold";
    return what + "expands to more than " + std::to_string(bounds.ratio) +
           " times its compressed size";
}

bool ends_with_dat(const std::string &name)
{
    // Names shorter than the suffix cannot end in it; the suffix is matched without regard to
    // case.
    if (name.size() < 4)
        return false;
    const char *tail = name.data() + name.size() - 4;
    return ascii_same_nocase(tail, 4, ".dat") || ascii_same_nocase(tail, 4, ".xml");
}

// What inflate_all came to.
enum Inflated {
    INFLATED,            // the whole stream
    INFLATED_PAST_LIMIT, // more than the limit
    INFLATE_FAILED,      // zlib's reason in *why
};

// Inflates in[0..len) (raw deflate, or gzip members one after another) into
// out, stopping past limit bytes.
Inflated inflate_all(const unsigned char *in, size_t len, bool gzip, uint64_t limit, uint64_t hint,
                     std::string *out, std::string *why)
{
    z_stream z;
    memset(&z, 0, sizeof z);
    // 16 + MAX_WBITS makes zlib expect the gzip wrapper; a negative value reads raw deflate, as
    // zip members hold it.
    if (inflateInit2(&z, gzip ? 16 + MAX_WBITS : -MAX_WBITS) != Z_OK) {
        *why = "out of memory";
        return INFLATE_FAILED;
    }
    out->clear();
    // Room for what the archive says it holds, within the limit, so that the
    // text is not copied as it grows.
    out->reserve((size_t)((hint < limit ? hint : limit) + 1));
    size_t at = 0;
    Inflated result = INFLATED;
    for (;;) {
        // Grows by 64 KiB, or by the current size once past that, when the buffer is full or has
        // just started.
        if (out->size() == out->capacity() || out->size() == 0) {
            size_t more = out->size() < (1u << 16) ? (1u << 16) : out->size();
            out->reserve(out->size() + more);
        }
        size_t have = out->size();
        size_t room = out->capacity() - have;
        // The output never goes more than one byte past the limit; the loop breaks before it
        // could, so have never exceeds limit here.
        if (room > limit + 1 - have)
            room = (size_t)(limit + 1 - have); // one byte past the limit shows it was passed
        out->resize(have + room);
        // avail_in is a uInt, so long input is fed at most 1 GiB at a time.
        uInt in_piece = len - at > 0x40000000u ? 0x40000000u : (uInt)(len - at);
        z.next_in = (Bytef *)(in + at);
        z.avail_in = in_piece;
        z.next_out = (Bytef *)&(*out)[have];
        z.avail_out = (uInt)room;
        int rc = inflate(&z, Z_NO_FLUSH);
        at += in_piece - z.avail_in;
        // Cuts the string back to what zlib actually wrote.
        out->resize(have + room - z.avail_out);
        if (out->size() > limit) {
            result = INFLATED_PAST_LIMIT;
            break;
        }
        if (rc == Z_STREAM_END) {
            // gzip allows several members one after another.
            if (gzip && len - at >= 2 && in[at] == 0x1f && in[at + 1] == 0x8b) {
                inflateReset(&z);
                continue;
            }
            break;
        }
        // No progress with every input byte taken means the stream stopped before its end.
        if (rc == Z_BUF_ERROR && at == len) {
            *why = "truncated";
            result = INFLATE_FAILED;
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            *why = rc == Z_MEM_ERROR
                       ? "out of memory"
                       : std::string("damaged (") + (z.msg ? z.msg : "bad data") + ")";
            result = INFLATE_FAILED;
            break;
        }
    }
    // Frees zlib's state on every path after a successful init.
    inflateEnd(&z);
    return result;
}

bool unpack_gzip(const std::string &data, ArchiveContents *out, std::string *why)
{
    ArchiveText t;
    // A gzip stream is the archive's only text, so nothing is used before it.
    uint64_t limit = room_for(data.size(), 0);
    // gzip's last four bytes give the size, modulo 4 GiB.
    const unsigned char *end = (const unsigned char *)data.data() + data.size();
    // 18 bytes is the smallest gzip member (10-byte header, 8-byte trailer); the hint only sizes
    // the first reservation, so a wrong one changes no result.
    uint64_t hint = data.size() >= 18 ? le32(end - 4) : 0;
    Inflated rc = inflate_all((const unsigned char *)data.data(), data.size(), true, limit, hint,
                              &t.text, why);
    if (rc == INFLATED_PAST_LIMIT)
        *why = past_bounds("gzip stream ", data.size(), 0);
    else if (rc == INFLATE_FAILED)
        *why = "gzip stream " + *why;
    if (rc != INFLATED)
        return false;
    out->texts.push_back(std::move(t));
    return true;
}

// One entry of the central directory.
struct Member {
    std::string name;
    uint32_t flags, method, crc;
    // 64 bits wide so that Zip64 values fit.
    uint64_t packed, size, offset;
};

// Reads the central directory's place and count, Zip64's where the end
// record says so. False with the reason in *why.
bool find_directory(const unsigned char *p, size_t len, uint64_t *at, uint64_t *count,
                    uint64_t *dir_len, std::string *why)
{
    if (len < 22) {
        *why = "truncated zip archive";
        return false;
    }
    size_t end = SIZE_MAX;
    // The 22-byte end record may be followed by a comment of up to 0xFFFF bytes, so it is sought
    // backwards from the last place it could start down to that far from it.
    size_t lowest = len - 22 > 0xFFFF ? len - 22 - 0xFFFF : 0;
    for (size_t i = len - 22 + 1; i-- > lowest;) {
        // The record found must also have its comment fit within the data.
        if (le32(p + i) == 0x06054b50 && i + 22 + le16(p + i + 20) <= len) {
            end = i;
            break;
        }
    }
    if (end == SIZE_MAX) {
        *why = "truncated zip archive: no end of its central directory";
        return false;
    }
    uint32_t disk = le16(p + end + 4), dir_disk = le16(p + end + 6);
    *count = le16(p + end + 10);
    *dir_len = le32(p + end + 12);
    *at = le32(p + end + 16);
    // A Zip64 locator, 20 bytes just before the end record, gives the Zip64 end record's offset at
    // +8 and the count of disks at +16.
    if (end >= 20 && le32(p + end - 20) == 0x07064b50) {
        uint64_t z64 = le64(p + end - 20 + 8);
        uint32_t disks = le32(p + end - 20 + 16);
        if (disks > 1) {
            *why = "a split zip archive (several parts), which is not read here";
            return false;
        }
        if (z64 > len - 56 || len < 56 || le32(p + z64) != 0x06064b50) {
            *why = "damaged zip archive: its Zip64 end record is missing";
            return false;
        }
        disk = le32(p + z64 + 16);
        dir_disk = le32(p + z64 + 20);
        *count = le64(p + z64 + 32);
        *dir_len = le64(p + z64 + 40);
        *at = le64(p + z64 + 48);
    }
    // A nonzero disk number means the archive is in several parts.
    if (disk != 0 || dir_disk != 0) {
        *why = "a split zip archive (several parts), which is not read here";
        return false;
    }
    // Written as subtractions so that a large offset or length cannot overflow past the check.
    if (*at > len || *dir_len > len - *at) {
        *why = "truncated zip archive: its central directory is cut off";
        return false;
    }
    return true;
}

bool read_directory(const unsigned char *p, size_t len, std::vector<Member> *members,
                    std::string *why)
{
    uint64_t at, count, dir_len;
    if (!find_directory(p, len, &at, &count, &dir_len, why))
        return false;
    uint64_t end = at + dir_len;
    for (uint64_t i = 0; i < count; i++) {
        // Each entry is a fixed 46-byte head followed by its name, extra field and comment, all of
        // which must lie within the directory.
        if (end - at < 46 || le32(p + at) != 0x02014b50) {
            *why = "damaged zip archive: its central directory is broken";
            return false;
        }
        const unsigned char *e = p + at;
        Member m;
        m.flags = le16(e + 8);
        m.method = le16(e + 10);
        m.crc = le32(e + 16);
        m.packed = le32(e + 20);
        m.size = le32(e + 24);
        uint32_t name_len = le16(e + 28), extra_len = le16(e + 30), comment_len = le16(e + 32);
        m.offset = le32(e + 42);
        if (end - at < 46ull + name_len + extra_len + comment_len) {
            *why = "damaged zip archive: its central directory is broken";
            return false;
        }
        m.name.assign((const char *)e + 46, name_len);
        // Zip64's sizes and offset, each there only where the field above is full.
        const unsigned char *x = e + 46 + name_len, *x_end = x + extra_len;
        while (x_end - x >= 4) {
            uint32_t id = le16(x), n = le16(x + 2);
            // An extra field that claims more bytes than remain ends the scan of this entry.
            if (n > x_end - x - 4)
                break;
            if (id == 0x0001) {
                const unsigned char *f = x + 4, *f_end = f + n;
                // In the order Zip64 lays them out; only fields set to 0xFFFFFFFF in the head have
                // a value there.
                uint64_t *fields[] = {&m.size, &m.packed, &m.offset};
                for (uint64_t *field : fields) {
                    if (*field != 0xFFFFFFFFu)
                        continue;
                    if (f_end - f < 8) {
                        *why = "damaged zip archive: " + m.name + ": its Zip64 sizes are cut off";
                        return false;
                    }
                    *field = le64(f);
                    f += 8;
                }
            }
            x += 4 + n;
        }
        members->push_back(std::move(m));
        at += 46ull + name_len + extra_len + comment_len;
    }
    return true;
}

bool unpack_member(const unsigned char *p, size_t len, const Member &m, uint64_t used,
                   ArchiveText *t, std::string *why)
{
    const std::string what = m.name + ": ";
    // Bit 0 marks an encrypted member, bit 6 strong encryption.
    if (m.flags & 0x41) {
        *why = what + "encrypted, which is not read here";
        return false;
    }
    if (m.method != 0 && m.method != 8) {
        *why = what + "packed with compression method " + std::to_string(m.method) +
               ", which is not read here (stored and deflated are)";
        return false;
    }
    if (m.offset > len || len - m.offset < 30 || le32(p + m.offset) != 0x04034b50) {
        *why = "truncated zip archive: " + what + "its data is missing";
        return false;
    }
    // The data follows the 30-byte local header, whose own name and extra lengths at +26 and +28
    // are used, as they may differ from the directory's.
    uint64_t data = m.offset + 30 + le16(p + m.offset + 26) + le16(p + m.offset + 28);
    if (data > len || m.packed > len - data) {
        *why = "truncated zip archive: " + what + "its data is cut off";
        return false;
    }
    // The directory's size is checked before anything is inflated.
    uint64_t room = m.method == 0 ? bounds.total - (used < bounds.total ? used : bounds.total)
                                  : room_for(m.packed, used);
    if (m.size > room) {
        *why = m.method == 0
                   ? what + "expands past " + mib(bounds.total) + ", more than a DAT may hold"
                   : past_bounds(what, m.packed, used);
        return false;
    }
    t->name = m.name;
    if (m.method == 0) {
        if (m.packed != m.size) {
            *why = "damaged zip archive: " + what + "stored, but its two sizes differ";
            return false;
        }
        t->text.assign((const char *)p + data, (size_t)m.size);
    } else {
        // The directory's size is the limit, so a stream longer than it says stops one byte past
        // and is reported as a size mismatch.
        Inflated rc = inflate_all(p + data, (size_t)m.packed, false, m.size, m.size, &t->text, why);
        if (rc == INFLATED_PAST_LIMIT || (rc == INFLATED && t->text.size() != m.size)) {
            *why = "damaged zip archive: " + what + "its size is not the one its directory gives";
            return false;
        }
        if (rc == INFLATE_FAILED) {
            *why = what + *why;
            return false;
        }
    }
    // crc32(0, Z_NULL, 0) gives the starting value; crc32_z takes a size_t length for large texts.
    uLong crc = crc32_z(crc32(0L, Z_NULL, 0), (const Bytef *)t->text.data(), t->text.size());
    if ((uint32_t)crc != m.crc) {
        *why = "damaged zip archive: " + what + "its CRC does not match";
        return false;
    }
    return true;
}

bool unpack_zip(const std::string &data, ArchiveContents *out, std::string *why)
{
    const unsigned char *p = (const unsigned char *)data.data();
    std::vector<Member> members;
    if (!read_directory(p, data.size(), &members, why))
        return false;
    // Sizes of texts already unpacked, so the total bounds all members together: with a 512 MiB
    // total, a first member of 400 MiB leaves 112 MiB for the rest.
    uint64_t used = 0;
    for (const Member &m : members) {
        if (!m.name.empty() && m.name.back() == '/')
            continue; // a folder
        if (!ends_with_dat(m.name)) {
            // Files that are not DATs are named to the caller instead of being unpacked.
            out->left_out.push_back(m.name);
            continue;
        }
        ArchiveText t;
        if (!unpack_member(p, data.size(), m, used, &t, why))
            return false;
        used += t.text.size();
        out->texts.push_back(std::move(t));
    }
    if (out->texts.empty()) {
        *why = "a zip archive with no .dat or .xml file in it";
        return false;
    }
    return true;
}

} // namespace

ArchiveBounds archive_bounds(void)
{
    return bounds;
}

void archive_set_bounds(ArchiveBounds b)
{
    bounds = b;
    // Kept at least 1 because room_for divides the total by it.
    if (bounds.ratio == 0)
        bounds.ratio = 1;
}

bool archive_unpack(std::string &&data, ArchiveContents *out, ReadError *err)
{
    std::string *why = &err->why;
    err->line = 0;
    out->texts.clear();
    out->left_out.clear();
    const unsigned char *p = (const unsigned char *)data.data();
    // 0x1f 0x8b opens gzip; PK with 3 4, 5 6 or 7 8 opens a zip as a local header, an empty
    // archive's end record, or a spanned archive's marker.
    if (data.size() >= 2 && p[0] == 0x1f && p[1] == 0x8b)
        return unpack_gzip(data, out, why);
    if (data.size() >= 4 && p[0] == 'P' && p[1] == 'K' &&
        ((p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) || (p[2] == 7 && p[3] == 8)))
        return unpack_zip(data, out, why);
    // Plain text takes only the total bound; compressed input is bounded as it expands.
    if (data.size() > bounds.total) {
        *why = "larger than " + mib(bounds.total) + ", more than a DAT may hold";
        return false;
    }
    ArchiveText t;
    // data is taken by rvalue reference, so the text is moved into place rather than copied.
    t.text = std::move(data);
    out->texts.push_back(std::move(t));
    return true;
}
