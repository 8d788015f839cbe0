#include "dat.h"

#include "dat_table.h"
#include "dat_verdict.h"

#include "archive.h"
#include "cmpro.h"
#include "encoding.h"
#include "files.h"
#include "report.h"
#include "xml.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

DatTable dat_table;

namespace {

std::string &arena = dat_table.arena;
std::vector<DatEntry> &entries = dat_table.entries;
std::vector<DatGame> &games = dat_table.games;
std::vector<DatSource> &dats = dat_table.dats;
size_t &games_with_entries = dat_table.games_with_entries;

// Adds a name to the arena; returns its offset. Names end up on the terminal
// and in the record, so a control character (a line break, or one of the C1
// codes U+0080 to U+009F) becomes a space: a DAT can neither add lines of its
// own nor send the terminal commands.
size_t keep(const char *s, size_t len)
{
    size_t at = arena.size();
    size_t clean = 0; // most names need no cleaning: copied whole
    while (clean < len && (unsigned char)s[clean] >= 0x20 && s[clean] != 0x7F &&
           (unsigned char)s[clean] != 0xC2)
        clean++;
    arena.append(s, clean);
    for (size_t i = clean; i < len; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == 0xC2 && i + 1 < len && (unsigned char)s[i + 1] >= 0x80 &&
            (unsigned char)s[i + 1] <= 0x9F) {
            arena += ' ';
            i++;
        } else {
            arena += c < 0x20 || c == 0x7F ? ' ' : (char)c;
        }
    }
    arena += '\0';
    return at;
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

bool same_word(const char *s, const char *word)
{
    for (; *s && *word; s++, word++)
        if ((*s >= 'A' && *s <= 'Z' ? *s - 'A' + 'a' : *s) != *word)
            return false;
    return !*s && !*word;
}

// A cue sheet and its kind: a small text that points at the data files.
bool is_sheet(const char *name)
{
    const char *dot = name ? strrchr(name, '.') : nullptr;
    if (!dot)
        return false;
    for (const char *ext : {".cue", ".gdi", ".ccd", ".m3u"})
        if (same_word(dot, ext))
            return true;
    return false;
}

// What one DAT's parse keeps track of.
struct Load {
    int depth;
    bool root_seen;
    int header_depth; // depth of the header element, 0 outside it
    int capture;      // 1 in header's name, 2 in its version, else 0
    std::string header_name, header_version;
    int game_depth;      // depth of the game or machine element, 0 outside one
    size_t game;         // its index in games
    bool game_named;     // whether it has a name of its own
    size_t game_entries; // entries added to it
    size_t skipped;
    size_t added;
    size_t games_added;
};

void add_rom(Load *l, const char **attrs)
{
    const char *name = attr(attrs, "name");
    const char *status = attr(attrs, "status");
    bool sheet = is_sheet(name);
    DatGame &g = games[l->game];
    if (!sheet)
        g.data_files++;
    // No good dump is known: nothing to match and nothing to skip.
    if (status && same_word(status, "nodump"))
        return;
    DatEntry e;
    memset(&e, 0, sizeof e);
    const char *size = attr(attrs, "size");
    const char *crc = attr(attrs, "crc");
    const char *md5 = attr(attrs, "md5");
    const char *sha1 = attr(attrs, "sha1");
    bool good = size && parse_size(size, &e.size) && (crc || md5 || sha1);
    if (good && crc) {
        good = dat_parse_crc(crc, &e.crc32);
        e.has |= DAT_HAS_CRC32;
    }
    if (good && md5) {
        good = dat_parse_hex(md5, e.md5, 16);
        e.has |= DAT_HAS_MD5;
    }
    if (good && sha1) {
        good = dat_parse_hex(sha1, e.sha1, 20);
        e.has |= DAT_HAS_SHA1;
    }
    if (!good) {
        l->skipped++;
        return;
    }
    if (!l->game_named) { // a game without a name goes by its rom's
        g.name = keep(name ? name : "", name ? strlen(name) : 0);
        l->game_named = true;
    }
    e.game = l->game;
    e.file = keep(name ? name : "", name ? strlen(name) : 0);
    e.status = status && same_word(status, "baddump") ? ENTRY_BAD_DUMP : ENTRY_GOOD;
    e.sheet = sheet;
    entries.push_back(e);
    l->added++;
    l->game_entries++;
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
        l->game = games.size();
        l->game_named = game != nullptr;
        l->game_entries = 0;
        games.push_back(DatGame{game ? keep(game, strlen(game)) : 0, 0});
    } else if (l->game_depth && l->depth == l->game_depth + 1 && strcmp(name, "rom") == 0) {
        add_rom(l, attrs);
    }
    return nullptr;
}

const char *on_end(void *ctx, const char *)
{
    Load *l = (Load *)ctx;
    if (l->depth == l->game_depth) {
        l->game_depth = 0;
        if (l->game_entries)
            l->games_added++;
    }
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
    std::string *to = l->capture == 1   ? &l->header_name
                      : l->capture == 2 ? &l->header_version
                                        : nullptr;
    if (to && to->size() < 255) // longer texts are cut short
        to->append(s, len < 255 - to->size() ? len : 255 - to->size());
    return nullptr;
}

bool is_xml(const std::string &text)
{
    for (char c : text) {
        if (c == '<')
            return true;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
            return false;
    }
    return false;
}

// Reads one DAT's text, whichever form; false after saying why.
bool load_text(const std::string &name, std::string &text)
{
    static const XmlEvents events = {on_start, on_end, on_text};
    Load l = Load();
    XmlParseError err;
    err.line = 0;
    const char *why;
    // A text that starts with a byte-order mark shows its form once decoded.
    bool xml = false;
    std::string probe = text.substr(0, 4096);
    if (encoding_text_to_utf8(probe) == nullptr)
        xml = is_xml(probe);
    if (xml) {
        why = encoding_xml_to_utf8(text);
        if (!why && xml_parse(text.data(), text.size(), &events, &l, &err) != 0)
            why = err.what;
    } else {
        why = encoding_text_to_utf8(text);
        if (!why && cmpro_parse(text.data(), text.size(), &events, &l, &err) != 0)
            why = err.what;
    }
    if (why) {
        if (err.line)
            report(name.c_str(), "line %lu: %s", err.line, why);
        else
            report(name.c_str(), "%s", why);
        return false;
    }
    DatSource d;
    d.name = keep(l.header_name.data(), l.header_name.size());
    d.version = keep(l.header_version.data(), l.header_version.size());
    dats.push_back(d);
    games_with_entries += l.games_added;
    if (l.skipped)
        report(name.c_str(),
               "%llu %s skipped: no size, or a fingerprint that is not hex of the right length",
               (unsigned long long)l.skipped, l.skipped == 1 ? "entry" : "entries");
    return true;
}

int load_bytes(const char *name, std::string &&data)
{
    ArchiveContents contents;
    std::string why;
    if (archive_unpack(std::move(data), &contents, &why) != 0) {
        report(name, "%s", why.c_str());
        return 2;
    }
    size_t entries_before = entries.size(), games_before = games.size(), dats_before = dats.size(),
           counted_before = games_with_entries, arena_before = arena.size();
    for (ArchiveText &t : contents.texts) {
        std::string shown = t.name.empty() ? std::string(name) : std::string(name) + ": " + t.name;
        if (!load_text(shown, t.text)) {
            entries.resize(entries_before);
            games.resize(games_before);
            dats.resize(dats_before);
            games_with_entries = counted_before;
            arena.resize(arena_before);
            return 2;
        }
    }
    for (const std::string &m : contents.left_out)
        report(name, "%s: not a .dat or .xml file, left out", m.c_str());
    return 0;
}

} // namespace

static int hex_digit(char c)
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
bool dat_parse_hex(const char *s, unsigned char *out, size_t n)
{
    if (!s || strlen(s) != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    return true;
}

bool dat_parse_crc(const char *s, uint32_t *crc)
{
    unsigned char b[4];
    if (!dat_parse_hex(s, b, 4))
        return false;
    *crc = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    return true;
}

int dat_load_memory(const char *name, const char *data, size_t len)
{
    return load_bytes(name, std::string(data, len));
}

int dat_load(const char *path)
{
    FILE *f = file_open(path, "rb");
    if (!f) {
        report(path, "cannot read: %s", strerror(errno));
        return 2;
    }
    uint64_t size = 0;
    std::string data;
    int read_error = 0;
    if (file_size(f, &size) && size > archive_bounds().total) {
        fclose(f);
        report(path, "larger than %llu MiB, more than a DAT may hold",
               (unsigned long long)(archive_bounds().total >> 20));
        return 2;
    }
    // Room for the whole file and one byte more, so that the read which
    // finds its end needs no more; a file that grows meanwhile is read whole.
    data.resize(size > 0 ? (size_t)size + 1 : 65536);
    size_t len = 0;
    for (;;) {
        if (len == data.size())
            data.resize(data.size() * 2);
        size_t n = fread(&data[len], 1, data.size() - len, f);
        len += n;
        if (n == 0) {
            if (ferror(f))
                read_error = errno ? errno : EIO;
            break;
        }
    }
    fclose(f);
    if (read_error) {
        report(path, "cannot read: %s", strerror(read_error));
        return 2;
    }
    data.resize(len);
    return load_bytes(path, std::move(data));
}

void dat_reset(void)
{
    std::string().swap(arena);
    std::vector<DatEntry>().swap(entries);
    std::vector<DatGame>().swap(games);
    std::vector<DatSource>().swap(dats);
    games_with_entries = 0;
}

size_t dat_count(void)
{
    return dats.size();
}

size_t dat_games(void)
{
    return games_with_entries;
}

size_t dat_entries(void)
{
    return entries.size();
}

const char *dat_name(size_t i)
{
    return i < dats.size() ? dat_text_at(dats[i].name) : "";
}

const char *dat_version(size_t i)
{
    return i < dats.size() ? dat_text_at(dats[i].version) : "";
}
