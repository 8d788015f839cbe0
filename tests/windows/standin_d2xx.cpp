// A stand-in for the vendor's adapter library, built from our own COM port
// code, for the tests of loading it at run time: it exports the operations
// trawler fetches, by their names, over the COM port named by
// TRAWLER_STANDIN_PORT. Its latency timer starts at 16 ms; each setting is
// appended to the file named by TRAWLER_STANDIN_LOG ("latency N").
#define TRAWLER_ADAPTER_TYPES_ONLY
#include "adapter_com.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

UCHAR latency_ms = 16;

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

} // namespace

EXPORT ULONG WINAPI FT_OpenEx(PVOID arg, DWORD flags, PVOID *handle)
{
    char line[128];
    snprintf(line, sizeof line, "open %s %lu", arg ? (const char *)arg : "-", (unsigned long)flags);
    log_line(line);
    const char *name = getenv("TRAWLER_STANDIN_PORT");
    if (!name)
        return FT_DEVICE_NOT_FOUND;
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
    return com_read(port(h), buf, n, got);
}
EXPORT ULONG WINAPI FT_Write(PVOID h, PVOID buf, DWORD n, DWORD *put)
{
    return com_write(port(h), buf, n, put);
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
    latency_ms = ms;
    char line[32];
    snprintf(line, sizeof line, "latency %u", (unsigned)ms);
    log_line(line);
    return FT_OK;
}
