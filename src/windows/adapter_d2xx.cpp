// The adapter library on Windows: the vendor's ftd2xx.dll, installed with the
// adapter's driver, loaded at run time, or a COM port when the port chosen
// (--port or TRAWLER_PORT) names one. Only the library's functions that trawler calls are declared
// here, as the function types our code needs.
#include "adapter.h"
#include "adapter_com.h"
#include "cleanup.h"
#include "d2xx_symbol.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The vendor library's calling shapes: handles are pointers, statuses and
// sizes 32-bit unsigned.
typedef ULONG(WINAPI *OpenExFn)(PVOID arg, DWORD flags, PVOID *handle);
typedef ULONG(WINAPI *HandleFn)(PVOID handle);
typedef ULONG(WINAPI *TwoSizesFn)(PVOID handle, ULONG first, ULONG second);
typedef ULONG(WINAPI *PurgeFn)(PVOID handle, ULONG mask);
typedef ULONG(WINAPI *TransferFn)(PVOID handle, PVOID buffer, DWORD count, DWORD *moved);
typedef ULONG(WINAPI *GetLatencyFn)(PVOID handle, UCHAR *ms);
typedef ULONG(WINAPI *SetLatencyFn)(PVOID handle, UCHAR ms);

struct Library {
    HMODULE module;
    OpenExFn open_ex;
    HandleFn reset_device, close;
    TwoSizesFn set_timeouts, set_usb_parameters;
    PurgeFn purge;
    TransferFn read, write;
    GetLatencyFn get_latency; // optional
    SetLatencyFn set_latency; // optional
} lib;

const UCHAR SHORTEST_LATENCY_MS = 1;
const unsigned LINK_MAGIC = 0x7472776cu;

struct Link {
    unsigned magic;
    PVOID vendor; // the library's handle, or
    ComPort *com; // the COM port's
    bool latency_set;
    UCHAR saved_latency;
    char name[MAX_PATH];
};

// Handles point into this table, so that a closed or foreign handle is
// recognised without touching freed memory.
enum { MAX_LINKS = 4 };
Link links[MAX_LINKS];

Link *link_of(FT_HANDLE h)
{
    for (Link &l : links)
        if (h == &l && l.magic == LINK_MAGIC)
            return &l;
    return nullptr;
}

template <typename Fn> Fn symbol(const char *name)
{
    // Through a function type without arguments, as compilers expect of a
    // cast between unrelated function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(lib.module, name)));
}

// Only the application's folder and System32 are searched: a library of the
// same name in the current folder is never loaded.
bool load_library(void)
{
    if (lib.module)
        return true;
    HMODULE m = LoadLibraryExW(L"ftd2xx.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    static bool said; // the list of adapters and the open may both try
    if (!m) {
        if (!said)
            fprintf(stderr,
                    "trawler: the adapter library ftd2xx.dll was not found (error %lu); it "
                    "comes with the adapter's driver. Set TRAWLER_PORT=COMn to use the "
                    "adapter's COM port instead.\n",
                    (unsigned long)GetLastError());
        said = true;
        return false;
    }
    lib.module = m;
    lib.open_ex = symbol<OpenExFn>("FT_OpenEx");
    lib.reset_device = symbol<HandleFn>("FT_ResetDevice");
    lib.set_timeouts = symbol<TwoSizesFn>("FT_SetTimeouts");
    lib.purge = symbol<PurgeFn>("FT_Purge");
    lib.set_usb_parameters = symbol<TwoSizesFn>("FT_SetUSBParameters");
    lib.read = symbol<TransferFn>("FT_Read");
    lib.write = symbol<TransferFn>("FT_Write");
    lib.close = symbol<HandleFn>("FT_Close");
    lib.get_latency = symbol<GetLatencyFn>("FT_GetLatencyTimer");
    lib.set_latency = symbol<SetLatencyFn>("FT_SetLatencyTimer");
    if (!lib.open_ex || !lib.reset_device || !lib.set_timeouts || !lib.purge ||
        !lib.set_usb_parameters || !lib.read || !lib.write || !lib.close) {
        fprintf(stderr, "trawler: ftd2xx.dll lacks functions trawler needs; install the "
                        "adapter's current driver, or set TRAWLER_PORT=COMn\n");
        FreeLibrary(m);
        lib = Library{};
        return false;
    }
    return true;
}

// The library's timer holds back a partly filled packet (16 ms by default);
// the shortest one makes the end of every frame reach the PC sooner.
void ask_low_latency(Link *l)
{
    if (!lib.get_latency || !lib.set_latency)
        return;
    UCHAR ms = 0;
    if (lib.get_latency(l->vendor, &ms) != FT_OK || ms == SHORTEST_LATENCY_MS)
        return;
    if (lib.set_latency(l->vendor, SHORTEST_LATENCY_MS) != FT_OK) {
        fprintf(stderr, "trawler: the adapter refused a %u ms latency timer\n",
                (unsigned)SHORTEST_LATENCY_MS);
        return;
    }
    l->saved_latency = ms;
    l->latency_set = true;
}

FT_STATUS close_link(Link *l)
{
    l->magic = 0;
    if (l->com)
        return com_close(l->com); // the port itself stays allocated: see com_close
    if (l->latency_set)
        lib.set_latency(l->vendor, l->saved_latency);
    return (FT_STATUS)lib.close(l->vendor);
}

// However the process ends, open links are closed and their timer put back.
void close_open_links(void)
{
    for (Link &l : links)
        if (l.magic == LINK_MAGIC)
            close_link(&l);
}

} // namespace

void *d2xx_symbol(const char *name)
{
    return load_library() ? reinterpret_cast<void *>(GetProcAddress(lib.module, name)) : nullptr;
}

FT_STATUS FT_OpenEx(void *pArg, DWORD Flags, FT_HANDLE *pHandle)
{
    if (!pHandle)
        return FT_INVALID_PARAMETER;
    *pHandle = nullptr;
    Link *l = nullptr;
    for (Link &candidate : links)
        if (candidate.magic != LINK_MAGIC) {
            l = &candidate;
            break;
        }
    if (!l)
        return FT_OTHER_ERROR;
    *l = Link{};

    // A chosen port is a location of the library's device list, or a COM port.
    const char *chosen = Flags == OPEN_BY_PORT_NAME ? (const char *)pArg : nullptr;
    DWORD location = 0;
    if (chosen && d2xx_location_parse(chosen, &location)) {
        if (!load_library())
            return FT_DEVICE_NOT_FOUND;
        ULONG st = lib.open_ex((PVOID)(uintptr_t)location, FT_OPEN_BY_LOCATION, &l->vendor);
        if (st != FT_OK) {
            fprintf(stderr,
                    "trawler: %s: no adapter at this location could be opened (status %lu); "
                    "is it attached and not in use? (trawler --list shows the adapters)\n",
                    chosen, st);
            return (FT_STATUS)st;
        }
        snprintf(l->name, sizeof l->name, "ftd2xx at %s", chosen);
        ask_low_latency(l);
    } else if (chosen && *chosen) {
        FT_STATUS st = com_open(chosen, &l->com);
        if (st != FT_OK)
            return st;
        snprintf(l->name, sizeof l->name, "%s", chosen);
    } else {
        if (Flags != FT_OPEN_BY_SERIAL_NUMBER || !pArg)
            return FT_INVALID_PARAMETER;
        if (!load_library())
            return FT_DEVICE_NOT_FOUND;
        ULONG st = lib.open_ex(pArg, Flags, &l->vendor);
        if (st != FT_OK) {
            fprintf(stderr,
                    "trawler: no adapter with serial number %s could be opened (status "
                    "%lu); is it attached and not in use?\n",
                    (const char *)pArg, st);
            return (FT_STATUS)st;
        }
        snprintf(l->name, sizeof l->name, "ftd2xx %s", (const char *)pArg);
        ask_low_latency(l);
    }
    fprintf(stderr, "trawler: using %s\n", l->name);
    l->magic = LINK_MAGIC;
    cleanup_register(close_open_links);
    *pHandle = l;
    return FT_OK;
}

FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle)
{
    Link *l = link_of(ftHandle);
    if (!l)
        return FT_INVALID_HANDLE;
    return l->com ? com_reset(l->com) : (FT_STATUS)lib.reset_device(l->vendor);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout)
{
    Link *l = link_of(ftHandle);
    if (!l)
        return FT_INVALID_HANDLE;
    return l->com ? com_set_timeouts(l->com, ReadTimeout, WriteTimeout)
                  : (FT_STATUS)lib.set_timeouts(l->vendor, ReadTimeout, WriteTimeout);
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD Mask)
{
    Link *l = link_of(ftHandle);
    if (!l)
        return FT_INVALID_HANDLE;
    return l->com ? com_purge(l->com, Mask) : (FT_STATUS)lib.purge(l->vendor, Mask);
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, DWORD InTransferSize, DWORD OutTransferSize)
{
    Link *l = link_of(ftHandle);
    if (!l)
        return FT_INVALID_HANDLE;
    return l->com ? com_set_transfer_sizes(l->com, InTransferSize, OutTransferSize)
                  : (FT_STATUS)lib.set_usb_parameters(l->vendor, InTransferSize, OutTransferSize);
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToRead, DWORD *lpBytesReturned)
{
    Link *l = link_of(ftHandle);
    if (!l)
        return FT_INVALID_HANDLE;
    return l->com ? com_read(l->com, lpBuffer, BytesToRead, lpBytesReturned)
                  : (FT_STATUS)lib.read(l->vendor, lpBuffer, BytesToRead, lpBytesReturned);
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToWrite, DWORD *lpBytesWritten)
{
    Link *l = link_of(ftHandle);
    if (!l)
        return FT_INVALID_HANDLE;
    return l->com ? com_write(l->com, lpBuffer, BytesToWrite, lpBytesWritten)
                  : (FT_STATUS)lib.write(l->vendor, lpBuffer, BytesToWrite, lpBytesWritten);
}

FT_STATUS FT_Close(FT_HANDLE ftHandle)
{
    Link *l = link_of(ftHandle);
    if (!l)
        return FT_INVALID_HANDLE;
    return close_link(l);
}

const char *ftdi_port_path(FT_HANDLE ftHandle)
{
    Link *l = link_of(ftHandle);
    return l ? l->name : nullptr;
}
