// The DAT fuzz target's mutator: where the input is a zip or gzip archive,
// most mutations change one field of its headers, the fields the reader
// trusts to find and bound what it reads: the sizes, offsets, counts and
// CRCs of the central directory, the local headers, the data descriptors and
// the (Zip64) end records, and gzip's flags, extra length, names and
// trailer. Some mutations instead make a member's CRC and sizes true again,
// after libFuzzer's own byte mutations have changed its data, so that the
// reader gets past the checks to the text inside. Anything else, and a third
// of the archives, goes to libFuzzer's own mutations.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

using Rng = std::minstd_rand;

uint64_t get(const uint8_t *p, int width)
{
    uint64_t v = 0;
    for (int i = width; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

void put(uint8_t *p, int width, uint64_t v)
{
    for (int i = 0; i < width; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

struct Field {
    size_t at;
    int width;
    enum Kind { SIZE, OFFSET, COUNT, LENGTH, CRC, FLAGS, OTHER } kind;
};

// A record's fields: offset from its signature, width, kind.
struct Layout {
    uint32_t signature;
    size_t length; // the fixed part
    std::vector<Field> fields;
};

const Layout LAYOUTS[] = {
    {0x04034b50, // local header
     30,
     {{6, 2, Field::FLAGS},
      {8, 2, Field::OTHER},
      {14, 4, Field::CRC},
      {18, 4, Field::SIZE},
      {22, 4, Field::SIZE},
      {26, 2, Field::LENGTH},
      {28, 2, Field::LENGTH}}},
    {0x02014b50, // central directory entry
     46,
     {{8, 2, Field::FLAGS},
      {10, 2, Field::OTHER},
      {16, 4, Field::CRC},
      {20, 4, Field::SIZE},
      {24, 4, Field::SIZE},
      {28, 2, Field::LENGTH},
      {30, 2, Field::LENGTH},
      {32, 2, Field::LENGTH},
      {34, 2, Field::COUNT},
      {42, 4, Field::OFFSET}}},
    {0x08074b50, // data descriptor
     16,
     {{4, 4, Field::CRC}, {8, 4, Field::SIZE}, {12, 4, Field::SIZE}}},
    {0x06054b50, // end of the central directory
     22,
     {{4, 2, Field::COUNT},
      {6, 2, Field::COUNT},
      {8, 2, Field::COUNT},
      {10, 2, Field::COUNT},
      {12, 4, Field::SIZE},
      {16, 4, Field::OFFSET},
      {20, 2, Field::LENGTH}}},
    {0x06064b50, // Zip64 end record
     56,
     {{4, 8, Field::SIZE},
      {16, 4, Field::COUNT},
      {20, 4, Field::COUNT},
      {24, 8, Field::COUNT},
      {32, 8, Field::COUNT},
      {40, 8, Field::SIZE},
      {48, 8, Field::OFFSET}}},
    {0x07064b50, // Zip64 end locator
     20,
     {{4, 4, Field::COUNT}, {8, 8, Field::OFFSET}, {16, 4, Field::COUNT}}},
};

// Every field of every record found in the input, and the 8-byte fields of
// each Zip64 extra field in the central directory.
std::vector<Field> zip_fields(const uint8_t *d, size_t n)
{
    std::vector<Field> out;
    for (size_t i = 0; i + 4 <= n; i++) {
        if (d[i] != 'P' || d[i + 1] != 'K')
            continue;
        uint32_t sig = (uint32_t)get(d + i, 4);
        for (const Layout &l : LAYOUTS) {
            if (l.signature != sig || i + l.length > n)
                continue;
            for (const Field &f : l.fields)
                out.push_back({i + f.at, f.width, f.kind});
            if (sig == 0x02014b50) {
                size_t name = get(d + i + 28, 2), extra = get(d + i + 30, 2);
                size_t x = i + 46 + name, end = x + extra;
                while (end <= n && x + 4 <= end) {
                    size_t len = get(d + x + 2, 2);
                    if (get(d + x, 2) == 1)
                        for (size_t f = x + 4; f + 8 <= x + 4 + len && f + 8 <= end; f += 8)
                            out.push_back({f, 8, f == x + 4 ? Field::SIZE : Field::OFFSET});
                    x += 4 + len;
                }
            }
        }
    }
    return out;
}

uint64_t interesting(Rng &rng, uint64_t now, int width, size_t n, const uint8_t *d,
                     const std::vector<Field> &fields)
{
    uint64_t all = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
    switch (rng() % 12) {
    case 0: return 0;
    case 1: return all;
    case 2: return all - 1;
    case 3: return now + 1;
    case 4: return now - 1;
    case 5: return now + (rng() % 64) - 32;
    case 6: return n;
    case 7: return rng() % (n + 1);
    case 8: return 0x7FFFFFFF;
    case 9: return 0x80000000u;
    case 10: { // another field's value: a size given for another, an offset for a size
        const Field &f = fields[rng() % fields.size()];
        return get(d + f.at, f.width);
    }
    default: return ((uint64_t)rng() << 32 | rng()) & all;
    }
}

// Makes one member's CRC and sizes, in its central entry and local header,
// those of the data its local header points at: stored bytes as they are, or
// what they inflate to.
bool make_member_true(Rng &rng, uint8_t *d, size_t n)
{
    std::vector<size_t> entries;
    for (size_t i = 0; i + 46 <= n; i++)
        if (get(d + i, 4) == 0x02014b50)
            entries.push_back(i);
    if (entries.empty())
        return false;
    size_t e = entries[rng() % entries.size()];
    uint64_t local = get(d + e + 42, 4);
    if (local > n || n - local < 30 || get(d + local, 4) != 0x04034b50)
        return false;
    uint64_t data = local + 30 + get(d + local + 26, 2) + get(d + local + 28, 2);
    if (data > n)
        return false;
    uint64_t packed = get(d + e + 20, 4);
    if (packed > n - data)
        packed = n - data;
    std::string text;
    if (get(d + e + 10, 2) == 0) {
        text.assign((const char *)d + data, (size_t)packed);
    } else {
        z_stream z;
        memset(&z, 0, sizeof z);
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
            return false;
        char buf[4096];
        z.next_in = (Bytef *)(d + data);
        z.avail_in = (uInt)packed;
        int rc = Z_OK;
        while (rc == Z_OK && text.size() < (1u << 20)) {
            z.next_out = (Bytef *)buf;
            z.avail_out = sizeof buf;
            rc = inflate(&z, Z_NO_FLUSH);
            text.append(buf, sizeof buf - z.avail_out);
            if (rc == Z_BUF_ERROR)
                break;
        }
        packed = z.total_in;
        inflateEnd(&z);
    }
    uint32_t crc = (uint32_t)crc32(0, (const Bytef *)text.data(), (uInt)text.size());
    for (size_t h : {e + 16, (size_t)local + 14}) {
        put(d + h, 4, crc);
        put(d + h + 4, 4, packed);
        put(d + h + 8, 4, text.size());
    }
    return true;
}

// gzip: the header's flags and what they announce, and the trailer.
size_t mutate_gzip(Rng &rng, uint8_t *d, size_t n, size_t max)
{
    switch (rng() % 8) {
    case 0: d[3] ^= (uint8_t)(1u << (rng() % 8)); return n;  // FTEXT FHCRC FEXTRA FNAME FCOMMENT
    case 1: d[2] = rng() % 2 ? 8 : (uint8_t)rng(); return n; // method
    case 2:                                                  // an extra field's length
        if (n >= 12) {
            d[3] |= 4;
            put(d + 10, 2, interesting(rng, get(d + 10, 2), 2, n, d, {{10, 2, Field::LENGTH}}));
        }
        return n;
    case 3: // the size the trailer gives
        if (n >= 18)
            put(d + n - 4, 4,
                interesting(rng, get(d + n - 4, 4), 4, n, d, {{n - 4, 4, Field::SIZE}}));
        return n;
    case 4: // the CRC the trailer gives
        if (n >= 18)
            put(d + n - 8, 4, (uint32_t)rng());
        return n;
    case 5: { // a name or comment without its end: the header runs into the data
        if (n < 11)
            return n;
        d[3] |= rng() % 2 ? 8 : 16;
        return n;
    }
    case 6: { // a second member after the first: the whole archive again
        if (2 * n > max)
            return n;
        memcpy(d + n, d, n);
        return 2 * n;
    }
    default: { // the trailer made true for what the stream inflates to
        z_stream z;
        memset(&z, 0, sizeof z);
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
            return n;
        std::string text;
        char buf[4096];
        z.next_in = (Bytef *)d;
        z.avail_in = (uInt)n;
        int rc = Z_OK;
        while (rc == Z_OK && text.size() < (1u << 20)) {
            z.next_out = (Bytef *)buf;
            z.avail_out = sizeof buf;
            rc = inflate(&z, Z_NO_FLUSH);
            text.append(buf, sizeof buf - z.avail_out);
            if (rc == Z_BUF_ERROR)
                break;
        }
        size_t end = z.total_in;
        inflateEnd(&z);
        // The deflate stream ends 8 bytes before the member's end.
        if (end >= 8 && end <= n) {
            put(d + end - 8, 4, crc32(0, (const Bytef *)text.data(), (uInt)text.size()));
            put(d + end - 4, 4, text.size());
        }
        return n;
    }
    }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed)
{
    Rng rng(seed);
    bool gzip = size >= 18 && data[0] == 0x1f && data[1] == 0x8b;
    std::vector<Field> fields = gzip ? std::vector<Field>() : zip_fields(data, size);
    if ((!gzip && fields.empty()) || rng() % 3 == 0)
        return LLVMFuzzerMutate(data, size, max_size);
    if (gzip)
        return mutate_gzip(rng, data, size, max_size);
    if (rng() % 4 == 0 && make_member_true(rng, data, size))
        return size;
    int changes = 1 + (int)(rng() % 3);
    for (int i = 0; i < changes; i++) {
        const Field &f = fields[rng() % fields.size()];
        uint64_t now = get(data + f.at, f.width);
        put(data + f.at, f.width, interesting(rng, now, f.width, size, data, fields));
    }
    return size;
}
