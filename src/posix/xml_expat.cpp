// The XML events over expat.
#include "xml.h"

// The entity amplification limits are declared only for a DTD-aware expat,
// as Debian's is; without one the tool does not link.
#define XML_DTD 1
#include <expat.h>

namespace {

struct Parse {
    XML_Parser parser;
    const XmlEvents *events;
    void *ctx;
    const char *stopped; // a handler's reason for stopping
    unsigned long stopped_line;
};

void stop(Parse *p, const char *why)
{
    if (!why || p->stopped)
        return;
    p->stopped = why;
    p->stopped_line = (unsigned long)XML_GetCurrentLineNumber(p->parser);
    XML_StopParser(p->parser, XML_FALSE);
}

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attrs)
{
    Parse *p = (Parse *)data;
    if (p->events->start && !p->stopped)
        stop(p, p->events->start(p->ctx, name, attrs));
}

void XMLCALL on_end(void *data, const XML_Char *name)
{
    Parse *p = (Parse *)data;
    if (p->events->end && !p->stopped)
        stop(p, p->events->end(p->ctx, name));
}

void XMLCALL on_text(void *data, const XML_Char *s, int len)
{
    Parse *p = (Parse *)data;
    if (p->events->text && !p->stopped)
        stop(p, p->events->text(p->ctx, s, (size_t)len));
}

} // namespace

bool xml_parse(const char *data, size_t len, const XmlEvents *events, void *ctx, ReadError *err)
{
    // The text is UTF-8 whatever its declaration says (encoding.h has seen
    // to that), so nothing is decoded twice.
    XML_Parser parser = XML_ParserCreate("UTF-8");
    if (!parser) {
        *err = ReadError{"out of memory", 0};
        return false;
    }
    Parse p = {parser, events, ctx, nullptr, 0};
    XML_SetUserData(parser, &p);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    // No external entity handler and no parameter entity parsing: an
    // external DTD or entity is never opened. Entity expansion is cut off
    // once it has produced 1 MiB at more than 100 times the input's size,
    // far below what a real DAT, which uses only the predefined entities,
    // comes near.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(parser, 1024 * 1024);
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser, 100.0f);

    // In pieces, as expat takes an int length.
    const size_t piece = 1 << 20;
    enum XML_Status status = XML_STATUS_OK;
    size_t at = 0;
    do {
        size_t n = len - at < piece ? len - at : piece;
        status = XML_Parse(parser, data + at, (int)n, at + n == len);
        at += n;
    } while (status == XML_STATUS_OK && at < len);

    bool read = true;
    if (p.stopped) {
        *err = ReadError{p.stopped, p.stopped_line};
        read = false;
    } else if (status != XML_STATUS_OK) {
        *err = ReadError{XML_ErrorString(XML_GetErrorCode(parser)),
                         (unsigned long)XML_GetCurrentLineNumber(parser)};
        read = false;
    }
    XML_ParserFree(parser);
    return read;
}
