// A stand-in for the vendor's adapter library, built from our own COM port
// code, for the tests of loading it at run time: it exports the operations
// trawler fetches, by their names, over the COM port named by
// TRAWLER_STANDIN_PORT. Its latency timer starts at 16 ms; each setting is
// appended to the file named by TRAWLER_STANDIN_LOG ("latency N").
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
