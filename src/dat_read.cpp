#include "dat_read.h"

#include "archive.h"
#include "cmpro.h"
#include "dat_pieces.h"
#include "dat_verdict.h"
#include "encoding.h"
#include "message.h"
#include "xml.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

const char *const FORMS_READ = "trawler reads logiqx XML and clrmamepro DATs";

// Adds a name to the table's arena; returns its offset. Names end up on the
// terminal and in the record, so a control character (a line break, or one
// of the C1 codes U+0080 to U+009F) becomes a space: a DAT can neither add
// lines of its own nor send the terminal commands.
size_t keep(DatTable *t, const char *s, size_t len)
{
    std::string &arena = t->arena;
    size_t at = arena.size();
    arena.append(s, len);
    text_blank_controls(arena, at);
    arena += '\0';
    return at;
}

size_t keep(DatTable *t, const char *s)
{
    return keep(t, s ? s : "", s ? strlen(s) : 0);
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
    return ascii_same_nocase(s, strlen(s), word);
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

// What a status attribute says: nothing, a known bad dump, no good dump known.
enum Status { NO_STATUS, GOOD_STATUS, BAD_STATUS, NODUMP_STATUS };

Status status_of(const char *status)
{
    if (!status)
        return NO_STATUS;
    return same_word(status, "baddump")  ? BAD_STATUS
           : same_word(status, "nodump") ? NODUMP_STATUS
                                         : GOOD_STATUS;
}

// What one DAT's parse keeps track of.
struct Load {
    DatTable *table;
    size_t dat; // its index in the table's dats
    int depth;
    bool root_seen;
    const char *refused; // a form this reader does not read, by its name
    int header_depth;    // depth of the header element, 0 outside it
    int capture;         // 1 in header's name, 2 in its version, else 0
    std::string header_name, header_version;
    int game_depth;      // depth of the game or machine element, 0 outside one
    size_t game;         // its index in games
    bool game_named;     // whether it has a name of its own
    Status game_status;  // the game element's own status
    bool game_flagged;   // its name carries the bad-dump flag
    size_t game_entries; // entries added to it
    size_t skipped;
    size_t added;
    size_t games_added;
};

// Reads a rom's size and fingerprints; false where one is missing or broken.
bool read_fingerprints(const char **attrs, DatEntry *e)
{
    const char *size = attr(attrs, "size");
    const char *crc = attr(attrs, "crc");
    const char *md5 = attr(attrs, "md5");
    const char *sha1 = attr(attrs, "sha1");
    bool good = size && parse_size(size, &e->size) && (crc || md5 || sha1);
    if (good && crc) {
        good = dat_parse_crc(crc, &e->crc32);
        e->has |= DAT_HAS_CRC32;
    }
    if (good && md5) {
        good = dat_parse_hex(md5, e->md5, 16);
        e->has |= DAT_HAS_MD5;
    }
    if (good && sha1) {
        good = dat_parse_hex(sha1, e->sha1, 20);
        e->has |= DAT_HAS_SHA1;
    }
    return good;
}

void add_rom(Load *l, const char **attrs)
{
    const char *name = attr(attrs, "name");
    // The rom's own status wins over its game's.
    Status status = status_of(attr(attrs, "status"));
    if (status == NO_STATUS)
        status = l->game_status;
    // No good dump is known: nothing to match and nothing to skip.
    if (status == NODUMP_STATUS)
        return;
    DatEntry e;
    memset(&e, 0, sizeof e);
    if (!read_fingerprints(attrs, &e)) {
        l->skipped++;
        return;
    }
    DatTable *t = l->table;
    if (!l->game_named) { // a game without a name goes by its rom's
        t->games[l->game].name = keep(t, name);
        l->game_named = true;
    }
    e.game = l->game;
    e.file = keep(t, name);
    bool bad = status == BAD_STATUS || l->game_flagged || (name && dat_bad_dump_flag(name));
    e.status = bad ? ENTRY_BAD_DUMP : ENTRY_GOOD;
    e.sheet = is_sheet(name);
    if (!e.sheet)
        t->games[l->game].data_files++;
    t->entries.push_back(e);
    l->added++;
    l->game_entries++;
}

void start_game(Load *l, const char **attrs)
{
    const char *game = attr(attrs, "name");
    DatTable *t = l->table;
    l->game = t->games.size();
    l->game_named = game != nullptr;
    l->game_status = status_of(attr(attrs, "status"));
    l->game_flagged = game && dat_bad_dump_flag(game);
    l->game_entries = 0;
    t->games.push_back(DatGame{game ? keep(t, game) : 0, 0, (uint32_t)l->dat});
}

const char *on_start(void *ctx, const char *name, const char **attrs)
{
    Load *l = (Load *)ctx;
    l->depth++;
    if (!l->root_seen) {
        l->root_seen = true;
        // MAME's software lists hold their files in another shape.
        if (strcmp(name, "softwarelist") == 0 || strcmp(name, "softwarelists") == 0)
            return l->refused = "a software list";
        return nullptr;
    }
    if (l->depth == 2 && !l->header_depth && strcmp(name, "header") == 0) {
        l->header_depth = l->depth;
    } else if (l->header_depth && l->depth == l->header_depth + 1) {
        l->capture = strcmp(name, "name") == 0 ? 1 : strcmp(name, "version") == 0 ? 2 : 0;
    } else if (!l->game_depth && (strcmp(name, "game") == 0 || strcmp(name, "machine") == 0)) {
        l->game_depth = l->depth;
        start_game(l, attrs);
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

// A RomCenter DAT: an ini file whose first section is one of its own.
bool is_romcenter(const std::string &text)
{
    size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string::npos || text[at] != '[')
        return false;
    size_t close = text.find(']', at);
    if (close == std::string::npos || close - at > 16)
        return false;
    std::string section = text.substr(at + 1, close - at - 1);
    for (const char *s : {"credits", "dat", "emulator", "games"})
        if (same_word(section.c_str(), s))
            return true;
    return false;
}

// The name a DAT goes by where its header has none: its file's, without the
// folders.
std::string file_name(const std::string &path)
{
    size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

const XmlEvents EVENTS = {on_start, on_end, on_text};

// A reader's reason as it is told: with its line where one is known.
DatNote note_of(const std::string &name, const ReadError &err)
{
    return DatNote{name, (err.line ? "line " + std::to_string(err.line) + ": " : "") + err.why};
}

// Parses a whole text, or a piece, into l's table.
bool parse(const std::string &text, bool xml, Load *l, ReadError *err)
{
    return xml ? xml_parse(text.data(), text.size(), &EVENTS, l, err)
               : cmpro_parse(text.data(), text.size(), &EVENTS, l, err);
}

// Reads a large text in pieces, each on a thread into a table of its own,
// then adds the tables in order to l's; false, with l's table as it was,
// where the text is not cut or a piece does not read alone.
bool read_in_pieces(const std::string &text, bool xml, size_t pieces_from, Load *l)
{
    size_t threads = dat_parallel_threads(SIZE_MAX);
    if (threads < 2 || text.size() < pieces_from)
        return false;
    std::vector<std::string> pieces = dat_pieces_cut(text, xml, threads);
    if (pieces.size() < 2)
        return false;
    std::vector<DatTable> tables(pieces.size());
    std::vector<Load> loads(pieces.size(), Load());
    std::vector<char> read(pieces.size(), 0);
    dat_run_parallel(pieces.size(), [&](size_t i) {
        loads[i].table = &tables[i];
        ReadError err;
        read[i] = parse(pieces[i], xml, &loads[i], &err) && !loads[i].refused;
    });
    if (std::count(read.begin(), read.end(), 0) > 0)
        return false;
    dat_table_reserve(*l->table, tables);
    for (size_t i = 0; i < pieces.size(); i++) {
        dat_table_append(*l->table, tables[i]);
        l->skipped += loads[i].skipped;
        l->added += loads[i].added;
        l->games_added += loads[i].games_added;
    }
    l->header_name = loads[0].header_name;
    l->header_version = loads[0].header_version;
    return true;
}

// Reads one DAT's text, whichever form; false after a note of why.
bool read_text(const std::string &name, const std::string &file, std::string &text,
               size_t pieces_from, DatTable *t, std::vector<DatNote> *notes)
{
    Load l = Load();
    l.table = t;
    l.dat = t->dats.size();
    ReadError err;
    // A text that starts with a byte-order mark shows its form once decoded.
    std::string probe = text.substr(0, 4096);
    encoding_text_to_utf8(probe);
    bool xml = is_xml(probe);
    bool read = true;
    if (xml)
        read = encoding_xml_to_utf8(text, &err);
    else
        encoding_text_to_utf8(text);
    if (read && !xml && is_romcenter(text))
        l.refused = "a RomCenter file";
    else if (read && !read_in_pieces(text, xml, pieces_from, &l))
        read = parse(text, xml, &l, &err);
    if (l.refused) {
        notes->push_back(DatNote{name, std::string(l.refused) + ": " + FORMS_READ});
        return false;
    }
    if (!read) {
        notes->push_back(note_of(name, err));
        return false;
    }
    DatSource d;
    d.name = keep(t, l.header_name.data(), l.header_name.size());
    d.version = keep(t, l.header_version.data(), l.header_version.size());
    std::string label = l.header_name.empty() ? file : l.header_name;
    if (!l.header_name.empty() && !l.header_version.empty())
        label += ", version " + l.header_version;
    d.label = keep(t, label.data(), label.size());
    t->dats.push_back(d);
    t->games_with_entries += l.games_added;
    if (l.skipped)
        notes->push_back(DatNote{
            name, std::to_string(l.skipped) + (l.skipped == 1 ? " entry" : " entries") +
                      " skipped: no size, or a fingerprint that is not hex of the right length"});
    return true;
}

} // namespace

bool dat_read(const std::string &name, std::string &&data, size_t pieces_from, DatTable *table,
              std::vector<DatNote> *notes)
{
    ArchiveContents contents;
    ReadError err;
    if (!archive_unpack(std::move(data), &contents, &err)) {
        notes->push_back(note_of(name, err));
        return false;
    }
    for (ArchiveText &t : contents.texts) {
        std::string shown = t.name.empty() ? name : name + ": " + t.name;
        if (!read_text(shown, file_name(t.name.empty() ? name : t.name), t.text, pieces_from, table,
                       notes))
            return false;
    }
    for (const std::string &m : contents.left_out)
        notes->push_back(DatNote{name, m + ": not a .dat or .xml file, left out"});
    return true;
}

bool dat_bad_dump_flag(const char *name)
{
    for (const char *p = strstr(name, "[b"); p; p = strstr(p + 1, "[b")) {
        const char *q = p + 2;
        while (*q >= '0' && *q <= '9')
            q++;
        if (*q == ']' || (*q == ' ' && strchr(q, ']')))
            return true;
    }
    return false;
}

// Hex digits' values, -1 for any other byte; set before any code runs, as
// tables of images may be made before main.
struct HexValues {
    signed char of[256];
};

constexpr HexValues hex_values()
{
    HexValues h{};
    for (int i = 0; i < 256; i++)
        h.of[i] = i >= '0' && i <= '9'   ? (signed char)(i - '0')
                  : i >= 'a' && i <= 'f' ? (signed char)(i - 'a' + 10)
                  : i >= 'A' && i <= 'F' ? (signed char)(i - 'A' + 10)
                                         : (signed char)-1;
    return h;
}

static constexpr HexValues HEX = hex_values();

bool dat_parse_hex(const char *s, unsigned char *out, size_t n)
{
    if (!s || strlen(s) != 2 * n)
        return false;
    for (size_t i = 0; i < n; i++) {
        int hi = HEX.of[(unsigned char)s[2 * i]], lo = HEX.of[(unsigned char)s[2 * i + 1]];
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
