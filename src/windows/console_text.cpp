#include "console_text.h"

#include "text.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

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

namespace {

struct Forward {
    HANDLE console = INVALID_HANDLE_VALUE; // where the text goes
    HANDLE pipe = INVALID_HANDLE_VALUE;    // where the thread reads it
    volatile LONG busy = 0;                // passing a piece on
} forwards[2];

DWORD WINAPI pass_on(LPVOID arg)
{
    Forward *f = static_cast<Forward *>(arg);
    Utf8Carry carry = {};
    char buf[4096];
    DWORD n;
    while (ReadFile(f->pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
        InterlockedExchange(&f->busy, 1);
        std::wstring text = console_text(&carry, buf, n);
        const wchar_t *p = text.c_str();
        size_t left = text.size();
        while (left > 0) {
            DWORD done = 0;
            if (!WriteConsoleW(f->console, p, (DWORD)left, &done, nullptr) || done == 0)
                break;
            p += done;
            left -= done;
        }
        InterlockedExchange(&f->busy, 0);
    }
    return 0;
}

// Puts the descriptor fd (1 or 2) on a pipe read by a thread that writes to
// the console it was.
void forward(int fd, DWORD which, Forward *f)
{
    HANDLE console = GetStdHandle(which);
    DWORD mode;
    if (console == INVALID_HANDLE_VALUE || !console || !GetConsoleMode(console, &mode))
        return; // redirected: the UTF-8 bytes go as they are
    HANDLE read_end, write_end;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0))
        return;
    int pipe_fd = _open_osfhandle((intptr_t)write_end, _O_WRONLY | _O_TEXT);
    if (pipe_fd < 0) {
        CloseHandle(read_end);
        CloseHandle(write_end);
        return;
    }
    f->console = console;
    f->pipe = read_end;
    HANDLE t = CreateThread(nullptr, 0, pass_on, f, 0, nullptr);
    if (!t || _dup2(pipe_fd, fd) != 0) {
        // The stream stays on the console as it was.
        f->console = INVALID_HANDLE_VALUE;
        _close(pipe_fd);
        return;
    }
    CloseHandle(t);
    _close(pipe_fd);
}

} // namespace

void console_text_start(void)
{
    forward(1, STD_OUTPUT_HANDLE, &forwards[0]);
    forward(2, STD_ERROR_HANDLE, &forwards[1]);
}

void console_text_drain(void)
{
    ULONGLONG until = GetTickCount64() + 1000;
    for (Forward &f : forwards) {
        if (f.console == INVALID_HANDLE_VALUE)
            continue;
        for (;;) {
            DWORD avail = 0;
            if (!PeekNamedPipe(f.pipe, nullptr, 0, nullptr, &avail, nullptr))
                break;
            if (GetTickCount64() >= until)
                break;
            if (avail == 0 && !f.busy) {
                // The thread may have just taken the last piece without
                // having marked itself busy yet: look once more.
                Sleep(10);
                if (PeekNamedPipe(f.pipe, nullptr, 0, nullptr, &avail, nullptr) && avail == 0 &&
                    !f.busy)
                    break;
            }
            Sleep(5);
        }
    }
}
