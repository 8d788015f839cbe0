#include "console_text.h"

#include "files.h"
#include "text.h"

#include <windows.h>
#include <io.h>

#include <cstdio>

// The length of the UTF-8 sequence that starts with lead, or 0 for a byte
// that starts none.
static size_t sequence_length(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

std::wstring console_text(Utf8Carry *carry, const char *data, size_t n)
{
    std::string bytes(carry->bytes, carry->n);
    bytes.append(data, n);
    carry->n = 0;
    // Keep back a sequence that has begun but not ended; a lead byte whose
    // continuation cannot follow any more is converted (to U+FFFD) now.
    size_t end = bytes.size();
    for (size_t back = 1; back <= 3 && back <= bytes.size(); back++) {
        unsigned char c = (unsigned char)bytes[bytes.size() - back];
        if ((c & 0xC0) == 0x80)
            continue; // a continuation byte: look further back
        size_t len = sequence_length(c);
        if (len > back)
            end = bytes.size() - back;
        break;
    }
    carry->n = bytes.size() - end;
    bytes.copy(carry->bytes, carry->n, end);
    bytes.resize(end);
    return utf8_to_wide(bytes.c_str());
}

// The carried bytes of standard output and standard error, each used under
// its lock: the console handler's thread may report while the main thread
// prints.
static Utf8Carry carries[2];
static SRWLOCK locks[2] = {SRWLOCK_INIT, SRWLOCK_INIT};

// The console behind stream, or null when the stream is redirected. Asked at
// each write, so that a stream redirected meanwhile (_dup2) is followed.
static HANDLE console_of(FILE *stream)
{
    int fd = _fileno(stream);
    if (fd < 0)
        return nullptr;
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    DWORD mode;
    if (h == INVALID_HANDLE_VALUE || !h || !GetConsoleMode(h, &mode))
        return nullptr;
    return h;
}

void stream_write_text(FILE *stream, const char *text, size_t n)
{
    HANDLE console = console_of(stream);
    if (!console) {
        fwrite(text, 1, n, stream);
        fflush(stream);
        return;
    }
    fflush(stream); // whatever the C runtime holds goes first
    int which = stream == stderr ? 1 : 0;
    AcquireSRWLockExclusive(&locks[which]);
    std::wstring wide = console_text(&carries[which], text, n);
    // Each line ends in CR LF, as the C runtime's text mode writes it.
    std::wstring lines;
    lines.reserve(wide.size() + wide.size() / 16);
    for (wchar_t c : wide) {
        if (c == L'\n')
            lines += L'\r';
        lines += c;
    }
    const wchar_t *p = lines.c_str();
    size_t left = lines.size();
    while (left > 0) {
        DWORD done = 0;
        DWORD chunk = left > 16384 ? 16384 : (DWORD)left;
        if (chunk < left && p[chunk - 1] >= 0xD800 && p[chunk - 1] <= 0xDBFF)
            chunk--; // a pair of surrogates stays together
        if (!WriteConsoleW(console, p, chunk, &done, nullptr) || done == 0)
            break;
        p += done;
        left -= done;
    }
    ReleaseSRWLockExclusive(&locks[which]);
}
