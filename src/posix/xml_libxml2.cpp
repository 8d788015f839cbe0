// The XML events over libxml2's SAX parser.
#include "xml.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Parse {
    xmlParserCtxtPtr ctxt;
    const XmlEvents *events;
    void *ctx;
    const char *stopped; // a handler's reason for stopping
    unsigned long stopped_line;
    bool failed; // the parser found the document not well formed
    unsigned long failed_line;
    std::string failed_what;
    std::string name;               // an element's qualified name
    std::vector<std::string> texts; // attribute names and values, null-ended
    std::vector<const char *> attrs;
};

Parse *of(void *ctx)
{
    return (Parse *)((xmlParserCtxtPtr)ctx)->_private;
}

void stop(Parse *p, const char *why)
{
    if (!why || p->stopped)
        return;
    p->stopped = why;
    p->stopped_line = (unsigned long)xmlSAX2GetLineNumber(p->ctxt);
    xmlStopParser(p->ctxt);
}

// prefix:name, or name.
const char *qualified(Parse *p, const xmlChar *name, const xmlChar *prefix)
{
    if (!prefix)
        return (const char *)name;
    p->name.assign((const char *)prefix).append(1, ':').append((const char *)name);
    return p->name.c_str();
}

void on_start(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *, int,
              const xmlChar **, int nb_attributes, int, const xmlChar **attributes)
{
    Parse *p = of(ctx);
    if (!p->events->start || p->stopped)
        return;
    // Each attribute comes as local name, prefix, URI, value and the value's
    // end; the handlers take null-ended name and value pairs.
    p->texts.resize(2 * (size_t)nb_attributes);
    p->attrs.clear();
    for (int i = 0; i < nb_attributes; i++) {
        const xmlChar **a = attributes + 5 * i;
        std::string &name = p->texts[2 * (size_t)i], &value = p->texts[2 * (size_t)i + 1];
        name.assign(a[1] ? (const char *)a[1] : "");
        if (a[1])
            name += ':';
        name += (const char *)a[0];
        value.assign((const char *)a[3], (size_t)(a[4] - a[3]));
        p->attrs.push_back(name.c_str());
        p->attrs.push_back(value.c_str());
    }
    p->attrs.push_back(nullptr);
    stop(p, p->events->start(p->ctx, qualified(p, localname, prefix), p->attrs.data()));
}

void on_end(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *)
{
    Parse *p = of(ctx);
    if (p->events->end && !p->stopped)
        stop(p, p->events->end(p->ctx, qualified(p, localname, prefix)));
}

void on_text(void *ctx, const xmlChar *s, int len)
{
    Parse *p = of(ctx);
    if (p->events->text && !p->stopped)
        stop(p, p->events->text(p->ctx, (const char *)s, (size_t)len));
}

// The errors users meet most, in the same words on every system; the rest
// in libxml2's own.
const char *common_words(int code)
{
    switch (code) {
    case XML_ERR_TAG_NAME_MISMATCH: return "mismatched tag";
    case XML_ERR_TAG_NOT_FINISHED: return "unexpected end of the document";
    case XML_ERR_UNDECLARED_ENTITY:
    case XML_WAR_UNDECLARED_ENTITY: return "undefined entity";
    case XML_ERR_ENTITY_IS_EXTERNAL: return "reference to external entity in attribute";
    case XML_ERR_ENTITY_LOOP: return "limit on entity expansion breached";
    case XML_ERR_NO_MEMORY: return "out of memory";
    }
    return nullptr;
}

// The first error that makes the document not well formed; warnings (an
// outside entity that is not read, for one) are not errors.
void on_error(void *user, xmlErrorPtr error)
{
    Parse *p = of(user);
    if (!error || error->level < XML_ERR_ERROR || p->failed)
        return;
    p->failed = true;
    p->failed_line = error->line > 0 ? (unsigned long)error->line : 0;
    const char *words = common_words(error->code);
    p->failed_what = words ? words : error->message ? error->message : "not well-formed";
    // Some of libxml2's words go on to quote the document on a line of their
    // own: only the first line is kept (report() blanks what controls are
    // left).
    std::string &what = p->failed_what;
    what.erase(std::min(what.find('\n'), what.size()));
    while (!what.empty() && what.back() == ' ')
        what.pop_back();
}

// Nothing outside the document is ever read: not its DTD, not an entity.
xmlParserInputPtr no_outside_reads(const char *, const char *, xmlParserCtxtPtr)
{
    return nullptr;
}

void init_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(no_outside_reads);
    });
}

} // namespace

bool xml_parse(const char *data, size_t len, const XmlEvents *events, void *ctx, ReadError *err)
{
    init_once();

    // The default handlers keep the DOCTYPE's own entity declarations, so
    // that its entities expand as the document uses them; the document's
    // elements and text come to the handlers here and build no tree.
    xmlSAXHandler sax;
    memset(&sax, 0, sizeof sax);
    xmlSAXVersion(&sax, 2);
    sax.startElementNs = on_start;
    sax.endElementNs = on_end;
    sax.characters = on_text;
    sax.cdataBlock = on_text;
    sax.ignorableWhitespace = on_text;
    sax.reference = nullptr;
    sax.comment = nullptr;
    sax.processingInstruction = nullptr;
    sax.externalSubset = nullptr; // a DTD outside the document is not read
    sax.serror = on_error;
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;

    Parse p{};
    p.events = events;
    p.ctx = ctx;
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!ctxt) {
        *err = ReadError{"out of memory", 0};
        return false;
    }
    p.ctxt = ctxt;
    ctxt->_private = &p;
    // Entities expand where the document declares them (within libxml2's
    // bounds on expansion, so a document built to expand without end is an
    // error); nothing is fetched from the network or the disk.
    xmlCtxtUseOptions(ctxt, XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOCDATA);
    xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);

    // In pieces, as libxml2 takes an int length.
    const size_t piece = 1 << 20;
    size_t at = 0;
    do {
        size_t n = len - at < piece ? len - at : piece;
        xmlParseChunk(ctxt, data + at, (int)n, at + n == len);
        at += n;
    } while (!p.stopped && !p.failed && at < len);

    bool read = true;
    if (p.stopped) {
        *err = ReadError{p.stopped, p.stopped_line};
        read = false;
    } else if (p.failed || !ctxt->wellFormed) {
        *err = p.failed ? ReadError{p.failed_what, p.failed_line}
                        : ReadError{"not well-formed", (unsigned long)xmlSAX2GetLineNumber(ctxt)};
        read = false;
    }
    if (ctxt->myDoc)
        xmlFreeDoc(ctxt->myDoc);
    xmlFreeParserCtxt(ctxt);
    return read;
}
