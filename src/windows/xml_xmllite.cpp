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

} // namespace

int xml_parse(const char *data, size_t len, const XmlEvents *events, void *ctx, XmlParseError *err)
{
    err->line = 0;
    err->what[0] = '\0';
    if (!load_functions()) {
        snprintf(err->what, sizeof err->what, "xmllite.dll or shlwapi.dll cannot be loaded");
        return -1;
    }
    if (len > 0xFFFFFFFFu) {
        snprintf(err->what, sizeof err->what, "too large");
        return -1;
    }
    if (ends_inside_markup(data, len, &err->line)) {
        snprintf(err->what, sizeof err->what, "unexpected end of the document");
        return -1;
    }
    IStream *stream = create_stream((const BYTE *)data, (UINT)len);
    IXmlReader *reader = nullptr;
    if (!stream || FAILED(create_reader(IID_IXmlReader, (void **)&reader, nullptr))) {
        if (stream)
            stream->Release();
        snprintf(err->what, sizeof err->what, "out of memory");
        return -1;
    }
    // A DOCTYPE is parsed, as DATs begin with one, but no resolver is set,
    // so nothing outside the document is ever opened; entity expansion is
    // capped far above what a real DAT, which uses only the predefined
    // entities, comes near.
    reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Parse);
    reader->SetProperty(XmlReaderProperty_XmlResolver, 0);
    reader->SetProperty(XmlReaderProperty_MaxEntityExpansion, 1000000);
    HRESULT hr = reader->SetInput(stream);

    std::string text;            // the current node's strings, each ended by a null
    std::vector<size_t> attr_at; // where each attribute name and value starts in text
    std::vector<const char *> attrs;
    const char *stopped = nullptr;
    // Wine's reader ends a document that holds no element, or only text,
    // without an error: a well-formed one has a root element.
    bool root_seen = false;
    XmlNodeType type;
    try {
        while (SUCCEEDED(hr) && !stopped && (hr = reader->Read(&type)) == S_OK) {
            const WCHAR *s;
            UINT n;
            size_t at;
            text.clear();
            attr_at.clear();
            if (type == XmlNodeType_Element) {
                bool empty = reader->IsEmptyElement();
                root_seen = true;
                if (FAILED(reader->GetQualifiedName(&s, &n)) || !utf8_add(text, s, n, &at)) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                size_t name = at;
                for (HRESULT a = reader->MoveToFirstAttribute(); a == S_OK && SUCCEEDED(hr);
                     a = reader->MoveToNextAttribute()) {
                    size_t value;
                    if (FAILED(reader->GetQualifiedName(&s, &n)) || !utf8_add(text, s, n, &at) ||
                        FAILED(reader->GetValue(&s, &n)) || !utf8_add(text, s, n, &value))
                        hr = E_OUTOFMEMORY;
                    else
                        attr_at.insert(attr_at.end(), {at, value});
                }
                reader->MoveToElement();
                if (FAILED(hr))
                    break;
                // Pointers only now: the block no longer moves.
                attrs.clear();
                for (size_t offset : attr_at)
                    attrs.push_back(text.data() + offset);
                attrs.push_back(nullptr);
                if (events->start)
                    stopped = events->start(ctx, text.data() + name, attrs.data());
                if (!stopped && empty && events->end)
                    stopped = events->end(ctx, text.data() + name);
            } else if (type == XmlNodeType_EndElement) {
                if (FAILED(reader->GetQualifiedName(&s, &n)) || !utf8_add(text, s, n, &at)) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                if (events->end)
                    stopped = events->end(ctx, text.data() + at);
            } else if (type == XmlNodeType_Text || type == XmlNodeType_CDATA ||
                       type == XmlNodeType_Whitespace) {
                if (FAILED(reader->GetValue(&s, &n)) || !utf8_add(text, s, n, &at)) {
                    hr = E_OUTOFMEMORY;
                    break;
                }
                if (events->text)
                    stopped = events->text(ctx, text.data() + at, text.size() - at - 1);
            }
        }
    } catch (const std::bad_alloc &) {
        hr = E_OUTOFMEMORY;
    }

    int result = 0;
    if (stopped || FAILED(hr) || !root_seen) {
        UINT line = 0;
        reader->GetLineNumber(&line);
        err->line = line ? line : 1;
        char buf[64];
        snprintf(err->what, sizeof err->what, "%s",
                 stopped      ? stopped
                 : FAILED(hr) ? describe(hr, buf, sizeof buf)
                              : "no element found");
        result = -1;
    }
    reader->Release();
    stream->Release();
    return result;
}
