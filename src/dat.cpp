#include "dat.h"

#include "files.h"
#include "report.h"
#include "xml.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

namespace {

enum { HAS_CRC = 1, HAS_MD5 = 2, HAS_SHA1 = 4 };

struct Entry {
    uint64_t size;
    size_t name; // offset in the text arena
    uint32_t crc32;
    unsigned char has;
    unsigned char md5[16];
    unsigned char sha1[20];
};

struct Dat {
    size_t name, version; // offsets in the text arena
};

// Every name, each ended by a null, in one growing block.
char *arena;
size_t arena_len, arena_cap;

Entry *entries;
size_t entry_count, entry_cap;

Dat *dats;
size_t dat_total, dat_cap;

char *verdict;
size_t verdict_len, verdict_cap;

// Grows a block to hold at least need elements; false when memory ran out.
bool grow(void **block, size_t *cap, size_t need, size_t elem)
{
    if (need <= *cap)
        return true;
    size_t cap2 = *cap ? *cap : 64;
    while (cap2 < need)
        cap2 *= 2;
    void *p = realloc(*block, cap2 * elem);
    if (!p)
        return false;
    *block = p;
    *cap = cap2;
    return true;
}

// Adds a name to the arena; returns its offset, or SIZE_MAX without memory.
// Names end up on the terminal and in the record, so a control character
// (a line break, or one of the C1 codes U+0080 to U+009F) becomes a space:
// a DAT can neither add lines of its own nor send the terminal commands.
size_t keep(const char *s, size_t len)
{
    if (!grow((void **)&arena, &arena_cap, arena_len + len + 1, 1))
        return SIZE_MAX;
    char *to = arena + arena_len;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == 0xC2 && i + 1 < len && (unsigned char)s[i + 1] >= 0x80 &&
            (unsigned char)s[i + 1] <= 0x9F) {
            to[n++] = ' ';
            i++;
        } else {
            to[n++] = c < 0x20 || c == 0x7F ? ' ' : (char)c;
        }
    }
    to[n] = '\0';
    size_t at = arena_len;
    arena_len += n + 1;
    return at;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Exactly 2 * n hex digits into n bytes.
bool parse_hex(const char *s, unsigned char *out, size_t n)
{
    if (strlen(s) != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    return true;
}

// Decimal digits only, without overflow.
bool parse_size(const char *s, uint64_t *out)
{
    if (!*s)
        return false;
    uint64_t v = 0;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || v > (UINT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (uint64_t)(*s - '0');
    }
    *out = v;
    return true;
}

const char *attr(const char **attrs, const char *name)
{
    for (; attrs[0]; attrs += 2)
        if (strcmp(attrs[0], name) == 0)
            return attrs[1];
    return nullptr;
}

// What one file's parse keeps track of.
struct Load {
    int depth;
    bool root_seen;
    int header_depth; // depth of the header element, 0 outside it
    int capture;      // 1 in header's name, 2 in its version, else 0
    char header_name[256], header_version[256];
    size_t header_name_len, header_version_len;
    int game_depth;   // depth of the game or machine element, 0 outside one
    size_t game_name; // offset of its name in the arena; SIZE_MAX if it has none
    size_t skipped;
    size_t added;
};

const char *const NO_MEMORY = "out of memory";

const char *add_rom(Load *l, const char **attrs)
{
    Entry e;
    memset(&e, 0, sizeof e);
    const char *size = attr(attrs, "size");
    const char *crc = attr(attrs, "crc");
    const char *md5 = attr(attrs, "md5");
    const char *sha1 = attr(attrs, "sha1");
    unsigned char crc_bytes[4];
    bool good = size && parse_size(size, &e.size) && (crc || md5 || sha1);
    if (good && crc) {
        good = parse_hex(crc, crc_bytes, 4);
        e.crc32 = (uint32_t)crc_bytes[0] << 24 | (uint32_t)crc_bytes[1] << 16 |
                  (uint32_t)crc_bytes[2] << 8 | crc_bytes[3];
        e.has |= HAS_CRC;
    }
    if (good && md5) {
        good = parse_hex(md5, e.md5, 16);
        e.has |= HAS_MD5;
    }
    if (good && sha1) {
        good = parse_hex(sha1, e.sha1, 20);
        e.has |= HAS_SHA1;
    }
    if (!good) {
        l->skipped++;
        return nullptr;
    }
    if (l->game_name == SIZE_MAX) { // a game without a name goes by its rom's
        const char *rom = attr(attrs, "name");
        l->game_name = keep(rom ? rom : "", rom ? strlen(rom) : 0);
        if (l->game_name == SIZE_MAX)
            return NO_MEMORY;
    }
    e.name = l->game_name;
    if (!grow((void **)&entries, &entry_cap, entry_count + 1, sizeof(Entry)))
        return NO_MEMORY;
    entries[entry_count++] = e;
    l->added++;
    return nullptr;
}

const char *on_start(void *ctx, const char *name, const char **attrs)
{
    Load *l = (Load *)ctx;
    l->depth++;
    if (!l->root_seen) {
        l->root_seen = true;
        return nullptr;
    }
    if (l->depth == 2 && !l->header_depth && strcmp(name, "header") == 0) {
        l->header_depth = l->depth;
    } else if (l->header_depth && l->depth == l->header_depth + 1) {
        l->capture = strcmp(name, "name") == 0 ? 1 : strcmp(name, "version") == 0 ? 2 : 0;
    } else if (!l->game_depth && (strcmp(name, "game") == 0 || strcmp(name, "machine") == 0)) {
        l->game_depth = l->depth;
        const char *game = attr(attrs, "name");
        l->game_name = SIZE_MAX;
        if (game && (l->game_name = keep(game, strlen(game))) == SIZE_MAX)
            return NO_MEMORY;
    } else if (l->game_depth && l->depth == l->game_depth + 1 && strcmp(name, "rom") == 0) {
        return add_rom(l, attrs);
    }
    return nullptr;
}

const char *on_end(void *ctx, const char *)
{
    Load *l = (Load *)ctx;
    if (l->depth == l->game_depth)
        l->game_depth = 0;
    if (l->depth == l->header_depth)
        l->header_depth = 0;
    l->capture = 0;
    l->depth--;
    if (l->depth == 0 && l->added == 0)
        return l->skipped ? "no usable entry: every rom lacks a size or has a fingerprint that "
                            "is not hex of the right length"
                          : "no game or machine with a rom in it";
    return nullptr;
}

const char *on_text(void *ctx, const char *s, size_t len)
{
    Load *l = (Load *)ctx;
    char *to = l->capture == 1 ? l->header_name : l->capture == 2 ? l->header_version : nullptr;
    size_t *to_len = l->capture == 1 ? &l->header_name_len : &l->header_version_len;
    if (!to)
        return nullptr;
    size_t room = sizeof l->header_name - 1 - *to_len; // longer texts are cut short
    size_t n = len < room ? len : room;
    memcpy(to + *to_len, s, n);
    *to_len += n;
    to[*to_len] = '\0';
    return nullptr;
}

// Appends to the verdict text; false when memory ran out.
bool say(const char *s, size_t len)
{
    if (!grow((void **)&verdict, &verdict_cap, verdict_len + len + 1, 1))
        return false;
    memcpy(verdict + verdict_len, s, len);
    verdict_len += len;
    verdict[verdict_len] = '\0';
    return true;
}

bool say(const char *s)
{
    return say(s, strlen(s));
}

// An image's fingerprints in figures; a fingerprint given wrongly matches no
// entry.
struct Image {
    uint64_t size;
    unsigned char has;
    uint32_t crc32;
    unsigned char md5[16];
    unsigned char sha1[20];
};

Image figures_of(const DatImage *image)
{
    Image im;
    memset(&im, 0, sizeof im);
    im.size = image->size;
    unsigned char crc[4];
    if (image->crc32 && parse_hex(image->crc32, crc, 4)) {
        im.crc32 = (uint32_t)crc[0] << 24 | (uint32_t)crc[1] << 16 | (uint32_t)crc[2] << 8 | crc[3];
        im.has |= HAS_CRC;
    }
    if (image->md5 && parse_hex(image->md5, im.md5, 16))
        im.has |= HAS_MD5;
    if (image->sha1 && parse_hex(image->sha1, im.sha1, 20))
        im.has |= HAS_SHA1;
    return im;
}

bool matches(const Entry *e, const Image *image)
{
    if (e->size != image->size)
        return false;
    if (e->has & HAS_SHA1)
        return (image->has & HAS_SHA1) && memcmp(e->sha1, image->sha1, sizeof e->sha1) == 0;
    if (e->has & HAS_MD5)
        return (image->has & HAS_MD5) && memcmp(e->md5, image->md5, sizeof e->md5) == 0;
    return (image->has & HAS_CRC) && e->crc32 == image->crc32;
}

} // namespace

int dat_load_memory(const char *name, const char *data, size_t len)
{
    size_t entries_before = entry_count, arena_before = arena_len;
    Load l;
    memset(&l, 0, sizeof l);
    static const XmlEvents events = {on_start, on_end, on_text};
    XmlParseError err;
    bool ok = xml_parse(data, len, &events, &l, &err) == 0;
    if (ok && grow((void **)&dats, &dat_cap, dat_total + 1, sizeof(Dat))) {
        Dat d;
        d.name = keep(l.header_name, l.header_name_len);
        d.version = keep(l.header_version, l.header_version_len);
        if (d.name != SIZE_MAX && d.version != SIZE_MAX) {
            dats[dat_total++] = d;
        } else {
            ok = false;
            err.line = 0;
            snprintf(err.what, sizeof err.what, "%s", NO_MEMORY);
        }
    } else if (ok) {
        ok = false;
        err.line = 0;
        snprintf(err.what, sizeof err.what, "%s", NO_MEMORY);
    }
    if (!ok) {
        entry_count = entries_before;
        arena_len = arena_before;
        if (err.line)
            report(name, "line %lu: %s", err.line, err.what);
        else
            report(name, "%s", err.what);
        return 2;
    }
    if (l.skipped)
        report(name,
               "%zu %s skipped: no size, or a fingerprint that is not hex of the right length",
               l.skipped, l.skipped == 1 ? "entry" : "entries");
    return 0;
}

int dat_load(const char *path)
{
    FILE *f = file_open(path, "rb");
    if (!f) {
        report(path, "cannot read: %s", strerror(errno));
        return 2;
    }
    // Room for the whole file and one byte more, so that the read which
    // finds its end needs no more; a file that grows meanwhile is read whole.
    struct stat st;
    size_t cap = fstat(fileno(f), &st) == 0 && st.st_size > 0 ? (size_t)st.st_size + 1 : 65536;
    char *data = (char *)malloc(cap);
    size_t len = 0;
    int read_error = data ? 0 : ENOMEM;
    while (!read_error) {
        if (len == cap) {
            char *more = (char *)realloc(data, cap * 2);
            if (!more) {
                read_error = ENOMEM;
                break;
            }
            data = more;
            cap *= 2;
        }
        size_t n = fread(data + len, 1, cap - len, f);
        len += n;
        if (n == 0) {
            if (ferror(f))
                read_error = errno ? errno : EIO;
            break;
        }
    }
    fclose(f);
    int result;
    if (read_error) {
        report(path, "cannot read: %s", strerror(read_error));
        result = 2;
    } else {
        result = dat_load_memory(path, data, len);
    }
    free(data);
    return result;
}

void dat_reset(void)
{
    free(arena);
    free(entries);
    free(dats);
    free(verdict);
    arena = nullptr;
    entries = nullptr;
    dats = nullptr;
    verdict = nullptr;
    arena_len = arena_cap = entry_count = entry_cap = dat_total = dat_cap = 0;
    verdict_len = verdict_cap = 0;
}

size_t dat_count(void)
{
    return dat_total;
}

size_t dat_entries(void)
{
    return entry_count;
}

const char *dat_name(size_t i)
{
    return i < dat_total ? arena + dats[i].name : "";
}

const char *dat_version(size_t i)
{
    return i < dat_total ? arena + dats[i].version : "";
}

int dat_check(const DatImage *given)
{
    Image figures = figures_of(given);
    const Image *image = &figures;
    verdict_len = 0;
    say("");
    size_t verified = 0, same_size = 0;
    const Entry *first_same_size = nullptr;
    for (size_t i = 0; i < entry_count; i++) {
        const Entry *e = &entries[i];
        if (e->size != image->size)
            continue;
        if (!first_same_size)
            first_same_size = e;
        same_size++;
        if (!matches(e, image))
            continue;
        // The same disc in several DATs, or as several roms, is named once.
        bool named = false;
        for (size_t j = 0; j < i && !named; j++)
            named = matches(&entries[j], image) &&
                    strcmp(arena + entries[j].name, arena + e->name) == 0;
        if (named)
            continue;
        say(verified ? "; " : "verified: ");
        say(arena + e->name);
        verified++;
    }
    if (verified)
        return DAT_VERIFIED;

    char figure[64];
    if (first_same_size) {
        say("no match; same size as ");
        say(arena + first_same_size->name);
        if (same_size > 1) {
            snprintf(figure, sizeof figure, " and %zu other %s", same_size - 1,
                     same_size == 2 ? "entry" : "entries");
            say(figure);
        }
        say(", but the fingerprints differ");
        return DAT_SAME_SIZE;
    }
    snprintf(figure, sizeof figure, "no match in %zu entries", entry_count);
    say(figure);
    return DAT_NO_MATCH;
}

const char *dat_verdict_text(void)
{
    return verdict ? verdict : "";
}
