// The XML events over XmlLite, the parser built into Windows. MinGW ships
// its header but no import library, so CreateXmlReader is loaded from
// xmllite.dll at run time; the memory stream it reads from comes from
// shlwapi.dll the same way, so the tool imports no more libraries.
#include "xml.h"

#include "dll.h"

#include <initguid.h> // defines IID_IXmlReader here

#include <windows.h>
#include <objidl.h>
#include <xmllite.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

typedef HRESULT(WINAPI *CreateXmlReaderFn)(REFIID, void **, IMalloc *);
typedef IStream *(WINAPI *SHCreateMemStreamFn)(const BYTE *, UINT);

CreateXmlReaderFn create_reader;
SHCreateMemStreamFn create_stream;

// Loads both functions once, whichever thread asks first (DATs in a folder
// are read on several); true when both are there.
bool load_functions(void)
{
    static const bool loaded = [] {
        HMODULE xmllite = LoadLibraryW(L"xmllite.dll");
        if (xmllite)
            create_reader = dll_function<CreateXmlReaderFn>(xmllite, "CreateXmlReader");
        HMODULE shlwapi = LoadLibraryW(L"shlwapi.dll");
        if (shlwapi)
            create_stream = dll_function<SHCreateMemStreamFn>(shlwapi, "SHCreateMemStream");
        return create_reader && create_stream;
    }();
    return loaded;
}

// Appends the UTF-8 copy of s[0..n) and a null to block, where the copy
// starts at *at; all of one node's strings share one block. False when the
// text cannot be converted. A block that cannot grow throws std::bad_alloc.
bool utf8_add(std::string &block, const WCHAR *s, UINT n, size_t *at)
{
    int need = n ? WideCharToMultiByte(CP_UTF8, 0, s, (int)n, nullptr, 0, nullptr, nullptr) : 0;
    if (n && need <= 0)
        return false;
    *at = block.size();
    block.resize(*at + (size_t)need + 1); // the null comes with the new room
    if (need)
        WideCharToMultiByte(CP_UTF8, 0, s, (int)n, &block[*at], need, nullptr, nullptr);
    return true;
}

// Whether the document ends inside a comment, a CDATA section or a
// processing instruction, which XmlLite (Wine's, at least) waits on for
// ever; if so, *line is the line where it starts.
bool ends_inside_markup(const char *data, size_t len, unsigned long *line)
{
    static const struct {
        const char *open, *close;
    } kinds[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
    const char *end = data + len;
    unsigned long lines = 1;
    const char *counted = data; // lines are counted up to here
    for (const char *p = data; (p = (const char *)memchr(p, '<', (size_t)(end - p)));) {
        const char *close = nullptr;
        for (const auto &k : kinds) {
            size_t n = strlen(k.open);
            if ((size_t)(end - p) >= n && memcmp(p, k.open, n) == 0) {
                close = k.close;
                break;
            }
        }
        if (!close) {
            p++;
            continue;
        }
        for (; counted < p; counted++)
            lines += *counted == '\n';
        const char *after = std::search(p + 2, end, close, close + strlen(close));
        if (after == end) {
            *line = lines;
            return true;
        }
        p = after + strlen(close);
    }
    return false;
}

const char *describe(HRESULT hr, char *buf, size_t size)
{
    switch ((unsigned long)hr) {
    case MX_E_INPUTEND: return "unexpected end of the document";
    case WC_E_ELEMENTMATCH: return "mismatched tag";
    case WC_E_SYNTAX: return "syntax error";
    case WC_E_UNDECLAREDENTITY: return "undefined entity";
    case WC_E_NOEXTERNALENTITYREF: return "reference to external entity";
    case SC_E_MAXENTITYEXPANSION: return "limit on entity expansion breached";
    case SC_E_MAXELEMENTDEPTH: return "elements nested too deeply";
    case (unsigned long)E_OUTOFMEMORY: return "out of memory";
    case (unsigned long)E_NOTIMPL: // Wine's XmlLite, for a DOCTYPE with declarations inside it
        return "XML this system's reader does not support";
    }
    snprintf(buf, size, "not well-formed XML (XmlLite error 0x%08lx)", (unsigned long)hr);
    return buf;
}

// One parse: the reader, the handlers, and the current node's strings.
struct Walk {
    IXmlReader *reader;
    const XmlEvents *events;
    void *ctx;
    std::string text;            // the current node's strings, each ended by a null
    std::vector<size_t> attr_at; // where each attribute name and value starts in text
    std::vector<const char *> attrs;
    const char *stopped; // a handler's reason for stopping
    // Wine's reader ends a document that holds no element, or only text,
    // without an error: a well-formed one has a root element.
    bool root_seen;
};

// An element's start to the handler, and its end where the element is empty.
HRESULT on_element(Walk *w)
{
    const WCHAR *s;
    UINT n;
    size_t name, at, value;
    IXmlReader *reader = w->reader;
    bool empty = reader->IsEmptyElement();
    w->root_seen = true;
    if (FAILED(reader->GetQualifiedName(&s, &n)) || !utf8_add(w->text, s, n, &name))
        return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (HRESULT a = reader->MoveToFirstAttribute(); a == S_OK && SUCCEEDED(hr);
         a = reader->MoveToNextAttribute()) {
        if (FAILED(reader->GetQualifiedName(&s, &n)) || !utf8_add(w->text, s, n, &at) ||
            FAILED(reader->GetValue(&s, &n)) || !utf8_add(w->text, s, n, &value))
            hr = E_OUTOFMEMORY;
        else
            w->attr_at.insert(w->attr_at.end(), {at, value});
    }
    reader->MoveToElement();
    if (FAILED(hr))
        return hr;
    // Pointers only now: the block no longer moves.
    w->attrs.clear();
    for (size_t offset : w->attr_at)
        w->attrs.push_back(w->text.data() + offset);
    w->attrs.push_back(nullptr);
    if (w->events->start)
        w->stopped = w->events->start(w->ctx, w->text.data() + name, w->attrs.data());
    if (!w->stopped && empty && w->events->end)
        w->stopped = w->events->end(w->ctx, w->text.data() + name);
    return S_OK;
}

// An element's end, or text, to the handler; other nodes are passed over.
HRESULT on_other(Walk *w, XmlNodeType type)
{
    const WCHAR *s;
    UINT n;
    size_t at;
    IXmlReader *reader = w->reader;
    if (type == XmlNodeType_EndElement) {
        if (FAILED(reader->GetQualifiedName(&s, &n)) || !utf8_add(w->text, s, n, &at))
            return E_OUTOFMEMORY;
        if (w->events->end)
            w->stopped = w->events->end(w->ctx, w->text.data() + at);
    } else if (type == XmlNodeType_Text || type == XmlNodeType_CDATA ||
               type == XmlNodeType_Whitespace) {
        if (FAILED(reader->GetValue(&s, &n)) || !utf8_add(w->text, s, n, &at))
            return E_OUTOFMEMORY;
        if (w->events->text)
            w->stopped = w->events->text(w->ctx, w->text.data() + at, w->text.size() - at - 1);
    }
    return S_OK;
}

// Reads the nodes to the document's end, a failure or a handler's stop.
HRESULT walk(Walk *w)
{
    HRESULT hr = S_OK;
    XmlNodeType type;
    try {
        while (SUCCEEDED(hr) && !w->stopped && (hr = w->reader->Read(&type)) == S_OK) {
            w->text.clear();
            w->attr_at.clear();
            hr = type == XmlNodeType_Element ? on_element(w) : on_other(w, type);
        }
    } catch (const std::bad_alloc &) {
        hr = E_OUTOFMEMORY;
    }
    return hr;
}

} // namespace

bool xml_parse(const char *data, size_t len, const XmlEvents *events, void *ctx, ReadError *err)
{
    if (!load_functions()) {
        *err = ReadError{"xmllite.dll or shlwapi.dll cannot be loaded", 0};
        return false;
    }
    if (len > 0xFFFFFFFFu) {
        *err = ReadError{"too large", 0};
        return false;
    }
    unsigned long unended = 0;
    if (ends_inside_markup(data, len, &unended)) {
        *err = ReadError{"unexpected end of the document", unended};
        return false;
    }
    IStream *stream = create_stream((const BYTE *)data, (UINT)len);
    IXmlReader *reader = nullptr;
    if (!stream || FAILED(create_reader(IID_IXmlReader, (void **)&reader, nullptr))) {
        if (stream)
            stream->Release();
        *err = ReadError{"out of memory", 0};
        return false;
    }
    // A DOCTYPE is parsed, as DATs begin with one, but no resolver is set,
    // so nothing outside the document is ever opened; entity expansion is
    // capped far above what a real DAT, which uses only the predefined
    // entities, comes near.
    reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Parse);
    reader->SetProperty(XmlReaderProperty_XmlResolver, 0);
    reader->SetProperty(XmlReaderProperty_MaxEntityExpansion, 1000000);
    HRESULT hr = reader->SetInput(stream);
    Walk w = {reader, events, ctx, {}, {}, {}, nullptr, false};
    if (SUCCEEDED(hr))
        hr = walk(&w);

    bool read = !w.stopped && SUCCEEDED(hr) && w.root_seen;
    if (!read) {
        UINT line = 0;
        reader->GetLineNumber(&line);
        char buf[64];
        *err = ReadError{w.stopped    ? w.stopped
                         : FAILED(hr) ? describe(hr, buf, sizeof buf)
                                      : "no element found",
                         line ? line : 1};
    }
    reader->Release();
    stream->Release();
    return read;
}
