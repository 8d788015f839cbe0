/*
 * Reads the clrmamepro text form by splitting it into words, "(" and ")", then walking its
 * top-level blocks. A game, machine or resource block is first gathered whole into a name and its
 * roms' key-value pairs, and only then turned into start, text and end events for the XmlEvents
 * handlers. The first clrmamepro or emulator block becomes the header, and every other block is
 * passed over. The Reader holds the first error only, and each loop stops once it is set.
 */
#include "cmpro.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// END marks both the end of the input and a stop on an error.
enum Kind { WORD, OPEN, CLOSE, END };

struct Token {
    Kind kind;
    std::string text;
    unsigned long line;
};

struct Reader {
    const char *p, *end;
    unsigned long line;
    // Set once by fail, so the first reason and its line are the ones reported.
    const char *error;
    unsigned long error_line;
};

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The next token; an error leaves END with r->error set.
Token next(Reader *r)
{
    // Spaces and comments may alternate, so the loop repeats until the next byte starts neither.
    for (;;) {
        while (r->p < r->end && is_space(*r->p)) {
            if (*r->p == '\n')
                r->line++;
            r->p++;
        }
        // A comment runs from "//" to the end of its line.
        if (r->end - r->p < 2 || r->p[0] != '/' || r->p[1] != '/')
            break;
        const char *eol = (const char *)memchr(r->p, '\n', (size_t)(r->end - r->p));
        // A comment with no line break after it runs to the end of the input.
        r->p = eol ? eol : r->end;
    }
    Token t{END, std::string(), r->line};
    if (r->p == r->end)
        return t;
    char c = *r->p;
    if (c == '(' || c == ')') {
        r->p++;
        t.kind = c == '(' ? OPEN : CLOSE;
        return t;
    }
    t.kind = WORD;
    if (c == '"') {
        const char *close = (const char *)memchr(r->p + 1, '"', (size_t)(r->end - r->p - 1));
        const char *newline = (const char *)memchr(r->p + 1, '\n', (size_t)(r->end - r->p - 1));
        // A quoted value has no escapes and must close on its own line: `name "Disc` followed by a
        // line break is an error.
        if (!close || (newline && newline < close)) {
            r->error = "a quoted value that does not end on its line";
            r->error_line = r->line;
            t.kind = END;
            return t;
        }
        t.text.assign(r->p + 1, close);
        r->p = close + 1;
        return t;
    }
    const char *start = r->p;
    // A bare word also stops at a quote, so `abc"def"` reads as the two words abc and def.
    while (r->p < r->end && !is_space(*r->p) && *r->p != '(' && *r->p != ')' && *r->p != '"')
        r->p++;
    t.text.assign(start, r->p);
    return t;
}

const char *const NO_END = "a block that does not end: a \")\" is missing";

void fail(Reader *r, const char *why, unsigned long line)
{
    // Later failures, such as a handler's reason after a syntax error, do not replace the first
    // one.
    if (!r->error) {
        r->error = why;
        r->error_line = line;
    }
}

// Passes over the rest of a block whose "(" has been read.
void skip_block(Reader *r)
{
    // The block's opening line is kept so that a missing ")" is reported where the block began.
    unsigned long opened = r->line;
    int depth = 1;
    while (depth > 0 && !r->error) {
        Token t = next(r);
        if (t.kind == END)
            fail(r, NO_END, opened);
        else if (t.kind == OPEN)
            depth++;
        else if (t.kind == CLOSE)
            depth--;
    }
}

// The next key of a block whose "(" has been read, and the token after it, a
// word or the "(" of a block: blocks without a key are passed over. False at
// the block's ")", also after a key without a value, or at an error.
bool next_pair(Reader *r, unsigned long opened, Token *key, Token *value)
{
    for (;;) {
        *key = next(r);
        if (key->kind == CLOSE || r->error)
            return false;
        if (key->kind == END) {
            fail(r, NO_END, opened);
            return false;
        }
        if (key->kind != OPEN)
            break;
        skip_block(r);
    }
    *value = next(r);
    if (value->kind == END)
        fail(r, NO_END, opened);
    return value->kind == WORD || value->kind == OPEN;
}

// The key-value pairs of a block whose "(" has been read; nested blocks other
// than those wanted are passed over. Stops after its ")".
struct Pair {
    std::string key, value;
};

void read_pairs(Reader *r, std::vector<Pair> *pairs)
{
    // Recorded before reading, so a missing ")" points at the line of the "(".
    unsigned long opened = r->line;
    Token key, value;
    while (next_pair(r, opened, &key, &value)) {
        if (value.kind == OPEN)
            skip_block(r);
        else
            pairs->push_back(Pair{key.text, value.text});
    }
}

struct Rom {
    std::vector<Pair> pairs;
    unsigned long line;
};

// A game's name and its roms, from a block whose "(" has been read.
void read_game(Reader *r, std::string *name, std::vector<Rom> *roms)
{
    unsigned long opened = r->line;
    Token key, value;
    while (next_pair(r, opened, &key, &value)) {
        if (value.kind == OPEN && key.text == "rom") {
            Rom rom;
            // The rom's events carry the line of its "rom" key.
            rom.line = key.line;
            read_pairs(r, &rom.pairs);
            roms->push_back(std::move(rom));
        } else if (value.kind == OPEN) {
            skip_block(r); // disk, release, sample, ...
        } else if (key.text == "name") {
            *name = value.text;
        }
    }
}

struct Emit {
    const XmlEvents *events;
    void *ctx;
    Reader *r;
};

bool start(Emit *e, const char *name, const char **attrs, unsigned long line)
{
    // A missing handler counts as accepting the event.
    const char *why = e->events->start ? e->events->start(e->ctx, name, attrs) : nullptr;
    if (why)
        fail(e->r, why, line);
    return !why;
}

bool end(Emit *e, const char *name, unsigned long line)
{
    const char *why = e->events->end ? e->events->end(e->ctx, name) : nullptr;
    if (why)
        fail(e->r, why, line);
    return !why;
}

bool text(Emit *e, const std::string &s, unsigned long line)
{
    const char *why = e->events->text ? e->events->text(e->ctx, s.data(), s.size()) : nullptr;
    if (why)
        fail(e->r, why, line);
    return !why;
}

bool emit_header(Emit *e, const std::vector<Pair> &pairs, unsigned long line)
{
    // An empty attribute list is a lone null.
    const char *none[] = {nullptr};
    if (!start(e, "header", none, line))
        return false;
    // Name comes before version whatever their order in the DAT, and only the first pair with each
    // key is used.
    for (const char *key : {"name", "version"}) {
        for (const Pair &p : pairs) {
            if (p.key != key)
                continue;
            if (!start(e, key, none, line) || !text(e, p.value, line) || !end(e, key, line))
                return false;
            break;
        }
    }
    return end(e, "header", line);
}

// A fingerprint as some tools write it, "0x318178bf": the hex digits alone.
const char *without_0x(const std::string &value)
{
    const char *v = value.c_str();
    // Safe on short values because c_str ends in a null byte: "0" gives "0", and "0x318178bf"
    // gives "318178bf".
    return v[0] == '0' && (v[1] == 'x' || v[1] == 'X') ? v + 2 : v;
}

bool emit_game(Emit *e, const std::string &name, const std::vector<Rom> &roms, unsigned long line)
{
    // A game without a name goes by its first rom's, as in XML.
    const char *game_attrs[] = {"name", name.c_str(), nullptr};
    if (name.empty())
        game_attrs[0] = nullptr;
    if (!start(e, "game", game_attrs, line))
        return false;
    for (const Rom &rom : roms) {
        // The pointers point into rom.pairs, which outlives this call.
        std::vector<const char *> attrs;
        for (const Pair &p : rom.pairs) {
            static const char *const WANTED[] = {"name", "size", "crc", "md5", "sha1"};
            // Each matching pair is added, so a rom that repeats a key gives that attribute twice.
            for (const char *w : WANTED)
                if (p.key == w) {
                    attrs.push_back(w);
                    bool fingerprint = p.key != "name" && p.key != "size";
                    attrs.push_back(fingerprint ? without_0x(p.value) : p.value.c_str());
                }
            // Both flags and status are passed on under the name status.
            if (p.key == "flags" || p.key == "status") {
                attrs.push_back("status");
                attrs.push_back(p.value.c_str());
            }
        }
        attrs.push_back(nullptr);
        if (!start(e, "rom", attrs.data(), rom.line) || !end(e, "rom", rom.line))
            return false;
    }
    return end(e, "game", line);
}

} // namespace

bool cmpro_parse(const char *data, size_t len, const XmlEvents *events, void *ctx, ReadError *err)
{
    Reader r = {data, data + len, 1, nullptr, 0};
    Emit e = {events, ctx, &r};
    const char *none[] = {nullptr};
    bool header_seen = false;
    // The result is ignored: if the handler refuses, fail has already set r.error, and the loop
    // below does not run.
    start(&e, "datafile", none, 1);
    while (!r.error) {
        Token key = next(&r);
        if (key.kind == END)
            break;
        if (key.kind != WORD) {
            fail(&r,
                 key.kind == OPEN ? "a \"(\" without a name before it"
                                  : "a \")\" without its \"(\"",
                 key.line);
            break;
        }
        Token open = next(&r);
        if (open.kind != OPEN) {
            if (!r.error)
                fail(&r, "not a DAT: a name that is not followed by a \"(\" block", key.line);
            break;
        }
        // Only the first header block is read; later ones fall through to skip_block.
        if (key.text == "game" || key.text == "machine" || key.text == "resource") {
            std::string name;
            std::vector<Rom> roms;
            read_game(&r, &name, &roms);
            // A game's events are emitted only when its whole block reads without error.
            if (!r.error)
                emit_game(&e, name, roms, key.line);
        } else if ((key.text == "clrmamepro" || key.text == "emulator") && !header_seen) {
            header_seen = true;
            std::vector<Pair> pairs;
            read_pairs(&r, &pairs);
            if (!r.error)
                emit_header(&e, pairs, key.line);
        } else {
            skip_block(&r);
        }
    }
    if (!r.error)
        end(&e, "datafile", r.line);
    if (r.error) {
        err->line = r.error_line ? r.error_line : 1;
        err->why = r.error;
        return false;
    }
    return true;
}
