// A stand-in for the vendor's adapter library, built from our own COM port
// code, for the tests of loading it at run time: it exports the operations
// trawler fetches, by their names, over the COM port named by
// TRAWLER_STANDIN_PORT. Its latency timer starts at 16 ms; each setting is
// appended to the file named by TRAWLER_STANDIN_LOG ("latency N"), and with
// TRAWLER_STANDIN_REFUSE_1MS set it refuses 1 ms as some drivers do
// ("latency 1 refused").
//
// TRAWLER_STANDIN_BLOCK holds trawler at a moment where a Ctrl+C must not
// cost a byte, logs "blocked" there, and lets it go on only once the console
// has seen the Ctrl+C (and trawler's handler has had time to note it):
//   ack-before:N  in the N-th 0xF0's write, before the byte goes out
//   ack-during:N  in the N-th 0xF0's write, after the byte has gone out
//   read:N        every read after the N-th 0xF0 brings nothing, as a link
//                 gone silent (the long read of a frame that does not come)
//   reply         every one-byte read brings nothing (a reply wait)
// With it set, every 0xF0 that went out is logged ("ack N").
//
// Its device list is one adapter, DODORAR0 at location 0x11, unless
// TRAWLER_STANDIN_DEVICES gives one: entries "LOCATION SERIAL PORT" (location
// in hexadecimal) separated by ';', where a SERIAL of "-" is a device that
// another program has open (listed without its serial number) and PORT is
// the COM port that opening it by location opens ("-": none).
#define TRAWLER_ADAPTER_TYPES_ONLY
#include "adapter_com.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

UCHAR latency_ms = 16;
DWORD read_timeout_ms;
unsigned acks;
HANDLE ctrl_seen;
bool blocked_logged;

void log_line(const char *text)
{
    const char *path = getenv("TRAWLER_STANDIN_LOG");
    if (!path)
        return;
    if (FILE *f = fopen(path, "a")) {
        fprintf(f, "%s\n", text);
        fclose(f);
    }
}

ComPort *port(PVOID handle)
{
    return static_cast<ComPort *>(handle);
}

struct Device {
    DWORD location;
    std::string serial; // empty: open in another program
    std::string port;   // empty: none
};

std::vector<Device> devices(void)
{
    const char *text = getenv("TRAWLER_STANDIN_DEVICES");
    if (!text)
        return {{0x11, "DODORAR0", ""}};
    std::vector<Device> all;
    std::string rest = text;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string entry = rest.substr(0, end);
        rest = end == std::string::npos ? "" : rest.substr(end + 1);
        char serial[64] = "", name[64] = "";
        unsigned long location = 0;
        if (sscanf(entry.c_str(), "%lx %63s %63s", &location, serial, name) != 3)
            continue;
        all.push_back(
            {(DWORD)location, strcmp(serial, "-") ? serial : "", strcmp(name, "-") ? name : ""});
    }
    return all;
}

// Registered after trawler's handler, so called before it: it notes the
// event and hands it on.
BOOL WINAPI on_console_event(DWORD)
{
    SetEvent(ctrl_seen);
    return FALSE;
}

// The block's kind and count from TRAWLER_STANDIN_BLOCK.
bool block_is(const char *kind, unsigned *n = nullptr)
{
    const char *asked = getenv("TRAWLER_STANDIN_BLOCK");
    size_t len = strlen(kind);
    if (!asked || strncmp(asked, kind, len) != 0)
        return false;
    if (n)
        *n = asked[len] == ':' ? (unsigned)atoi(asked + len + 1) : 0;
    return asked[len] == '\0' || asked[len] == ':';
}

// Says where it stopped, waits for the Ctrl+C (a minute at most), then gives
// trawler's own handler time to run.
void hold_until_ctrl_c(void)
{
    if (!blocked_logged)
        log_line("blocked");
    blocked_logged = true;
    WaitForSingleObject(ctrl_seen, 60000);
    Sleep(300);
}

// A read on a link that brings nothing: the read timeout passes (a no-limit
// read is given a second), and nothing came.
ULONG silent_read(DWORD *got)
{
    if (!blocked_logged) {
        log_line("blocked");
        blocked_logged = true;
    }
    Sleep(read_timeout_ms ? read_timeout_ms : 1000);
    *got = 0;
    return FT_OK;
}

} // namespace

EXPORT ULONG WINAPI FT_OpenEx(PVOID arg, DWORD flags, PVOID *handle)
{
    char line[128];
    if (flags == FT_OPEN_BY_LOCATION) {
        DWORD location = (DWORD)(uintptr_t)arg;
        snprintf(line, sizeof line, "open 0x%lX %lu", (unsigned long)location,
                 (unsigned long)flags);
        log_line(line);
        for (const Device &d : devices())
            if (d.location == location) {
                if (d.serial.empty() || d.port.empty())
                    return FT_DEVICE_NOT_OPENED;
                ComPort *p = nullptr;
                FT_STATUS st = com_open(d.port.c_str(), &p);
                *handle = p;
                return st;
            }
        return FT_DEVICE_NOT_FOUND;
    }
    snprintf(line, sizeof line, "open %s %lu", arg ? (const char *)arg : "-", (unsigned long)flags);
    log_line(line);
    const char *name = getenv("TRAWLER_STANDIN_PORT");
    if (!name)
        return FT_DEVICE_NOT_FOUND;
    ctrl_seen = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    ComPort *p = nullptr;
    FT_STATUS st = com_open(name, &p);
    *handle = p;
    return st;
}

EXPORT ULONG WINAPI FT_ResetDevice(PVOID h)
{
    return com_reset(port(h));
}
EXPORT ULONG WINAPI FT_SetTimeouts(PVOID h, ULONG r, ULONG w)
{
    read_timeout_ms = r;
    return com_set_timeouts(port(h), r, w);
}
EXPORT ULONG WINAPI FT_Purge(PVOID h, ULONG mask)
{
    return com_purge(port(h), mask);
}
EXPORT ULONG WINAPI FT_SetUSBParameters(PVOID h, ULONG in, ULONG out)
{
    return com_set_transfer_sizes(port(h), in, out);
}
EXPORT ULONG WINAPI FT_Read(PVOID h, PVOID buf, DWORD n, DWORD *got)
{
    unsigned after = 0;
    if ((block_is("read", &after) && acks >= after) || (block_is("reply") && n == 1))
        return silent_read(got);
    return com_read(port(h), buf, n, got);
}

EXPORT ULONG WINAPI FT_Write(PVOID h, PVOID buf, DWORD n, DWORD *put)
{
    bool ack = n == 1 && *(const unsigned char *)buf == 0xF0 && getenv("TRAWLER_STANDIN_BLOCK");
    unsigned at = 0;
    if (ack && block_is("ack-before", &at) && acks + 1 == at)
        hold_until_ctrl_c();
    ULONG st = com_write(port(h), buf, n, put);
    if (ack && st == FT_OK && *put == 1) {
        char line[32];
        snprintf(line, sizeof line, "ack %u", ++acks);
        log_line(line);
        if (block_is("ack-during", &at) && acks == at)
            hold_until_ctrl_c();
    }
    return st;
}

EXPORT ULONG WINAPI FT_Close(PVOID h)
{
    log_line("close");
    return com_close(port(h));
}

EXPORT ULONG WINAPI FT_GetLatencyTimer(PVOID, UCHAR *ms)
{
    *ms = latency_ms;
    return FT_OK;
}

EXPORT ULONG WINAPI FT_SetLatencyTimer(PVOID, UCHAR ms)
{
    char line[32];
    if (ms == 1 && getenv("TRAWLER_STANDIN_REFUSE_1MS")) {
        log_line("latency 1 refused");
        return FT_INVALID_PARAMETER;
    }
    latency_ms = ms;
    snprintf(line, sizeof line, "latency %u", (unsigned)ms);
    log_line(line);
    return FT_OK;
}

EXPORT ULONG WINAPI FT_CreateDeviceInfoList(DWORD *count)
{
    *count = (DWORD)devices().size();
    log_line("list");
    return FT_OK;
}

EXPORT ULONG WINAPI FT_GetDeviceInfoDetail(DWORD index, DWORD *flags, DWORD *type, DWORD *id,
                                           DWORD *location, PVOID serial, PVOID description,
                                           PVOID *handle)
{
    std::vector<Device> all = devices();
    if (index >= all.size())
        return FT_DEVICE_NOT_FOUND;
    const Device &d = all[index];
    *flags = d.serial.empty() ? 1 : 0; // open elsewhere
    *type = 5;                         // a 232R
    *id = 0x04036001;
    *location = d.location;
    // The library's buffers: 16 characters for the serial, 64 for the description.
    snprintf((char *)serial, 16, "%s", d.serial.c_str());
    snprintf((char *)description, 64, "%s", d.serial.empty() ? "" : "USB Serial");
    *handle = nullptr;
    return FT_OK;
}
