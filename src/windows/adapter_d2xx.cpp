// The adapter library on Windows: the vendor's ftd2xx.dll, installed with the
// adapter's driver, loaded at run time, or a COM port when the port chosen
// (--port or TRAWLER_PORT) names one. Which of the two a handle speaks is chosen once, when it
// opens, as a table of operations; everything above the table is the same for both: the handle
// table and the messages. Reads and writes are plain ones under the timeouts last set. Only the
// library's functions that trawler calls are declared here, as the function types our code needs.
#include "adapter_d2xx.h"

#include "adapter.h"
#include "adapter_com.h"
#include "cleanup.h"
#include "d2xx_symbol.h"
#include "report.h"
#include "text.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

LibraryLoader d2xx_loader = LoadLibraryExW;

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

const unsigned LINK_MAGIC = 0x7472776cu;

struct Link;

// What one kind of link does, chosen when the handle opens. Each operation
// is the plain one of its backend; read waits at most the read timeout last
// given to set_timeouts.
struct LinkOps {
    FT_STATUS (*reset)(Link *l);
    FT_STATUS (*set_timeouts)(Link *l, DWORD read_ms, DWORD write_ms);
    FT_STATUS (*purge)(Link *l, DWORD mask);
    FT_STATUS (*set_transfer_sizes)(Link *l, DWORD in_size, DWORD out_size);
    FT_STATUS (*read)(Link *l, void *buf, DWORD count, DWORD *got);
    FT_STATUS (*write)(Link *l, void *buf, DWORD count, DWORD *put);
    FT_STATUS (*close)(Link *l);
};

struct Link {
    unsigned magic;
    const LinkOps *ops;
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

// A failed call of the vendor's library, said with what its status means.
FT_STATUS vendor_said(Link *l, const char *call, ULONG st)
{
    if (st != FT_OK)
        report(l->name, "%s: %s", call, d2xx_status_text((FT_STATUS)st).c_str());
    return (FT_STATUS)st;
}

// The vendor's library.
FT_STATUS vendor_reset(Link *l)
{
    return vendor_said(l, "FT_ResetDevice", lib.reset_device(l->vendor));
}
FT_STATUS vendor_set_timeouts(Link *l, DWORD read_ms, DWORD write_ms)
{
    return vendor_said(l, "FT_SetTimeouts", lib.set_timeouts(l->vendor, read_ms, write_ms));
}
FT_STATUS vendor_purge(Link *l, DWORD mask)
{
    return vendor_said(l, "FT_Purge", lib.purge(l->vendor, mask));
}
FT_STATUS vendor_set_transfer_sizes(Link *l, DWORD in_size, DWORD out_size)
{
    return vendor_said(l, "FT_SetUSBParameters",
                       lib.set_usb_parameters(l->vendor, in_size, out_size));
}
FT_STATUS vendor_read(Link *l, void *buf, DWORD count, DWORD *got)
{
    return vendor_said(l, "FT_Read", lib.read(l->vendor, buf, count, got));
}
FT_STATUS vendor_write(Link *l, void *buf, DWORD count, DWORD *put)
{
    return vendor_said(l, "FT_Write", lib.write(l->vendor, buf, count, put));
}
FT_STATUS vendor_close(Link *l)
{
    if (l->latency_set && lib.set_latency)
        lib.set_latency(l->vendor, l->saved_latency);
    return (FT_STATUS)lib.close(l->vendor);
}
const LinkOps VENDOR_OPS = {
    vendor_reset, vendor_set_timeouts, vendor_purge, vendor_set_transfer_sizes,
    vendor_read,  vendor_write,        vendor_close};

// A COM port.
FT_STATUS port_reset(Link *l)
{
    return com_reset(l->com);
}
FT_STATUS port_set_timeouts(Link *l, DWORD read_ms, DWORD write_ms)
{
    return com_set_timeouts(l->com, read_ms, write_ms);
}
FT_STATUS port_purge(Link *l, DWORD mask)
{
    return com_purge(l->com, mask);
}
FT_STATUS port_set_transfer_sizes(Link *l, DWORD in_size, DWORD out_size)
{
    return com_set_transfer_sizes(l->com, in_size, out_size);
}
FT_STATUS port_read(Link *l, void *buf, DWORD count, DWORD *got)
{
    return com_read(l->com, buf, count, got);
}
FT_STATUS port_write(Link *l, void *buf, DWORD count, DWORD *put)
{
    return com_write(l->com, buf, count, put);
}
FT_STATUS port_close(Link *l)
{
    return com_close(l->com); // the port itself stays allocated: see com_close
}
const LinkOps PORT_OPS = {port_reset, port_set_timeouts, port_purge, port_set_transfer_sizes,
                          port_read,  port_write,        port_close};

template <typename Fn> Fn symbol(const char *name)
{
    // Through a function type without arguments, as compilers expect of a
    // cast between unrelated function types.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(GetProcAddress(lib.module, name)));
}

// The folder of this program, and System32, each with the library's name.
std::wstring in_folder_of(HMODULE module)
{
    wchar_t path[32768];
    DWORD n = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
    if (n == 0 || n >= sizeof path / sizeof path[0])
        return std::wstring();
    std::wstring folder(path, n);
    size_t slash = folder.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return std::wstring();
    return folder.substr(0, slash + 1) + L"ftd2xx.dll";
}

std::wstring in_system32(void)
{
    wchar_t path[MAX_PATH];
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::wstring();
    return std::wstring(path, n) + L"\\ftd2xx.dll";
}

HMODULE find_library(DWORD *err)
{
    HMODULE m = d2xx_loader(L"ftd2xx.dll", nullptr,
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    *err = m ? 0 : GetLastError();
    if (m || *err != ERROR_INVALID_PARAMETER)
        return m;
    // A Windows without the search flags: the same two folders by full path.
    for (const std::wstring &path : {in_folder_of(nullptr), in_system32()}) {
        if (path.empty())
            continue;
        m = d2xx_loader(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (m)
            return m;
        DWORD e = GetLastError();
        if (e != ERROR_MOD_NOT_FOUND || *err == ERROR_INVALID_PARAMETER)
            *err = e;
    }
    return nullptr;
}

} // namespace

std::string d2xx_status_text(FT_STATUS status)
{
    static const char *const MEANINGS[] = {
        "no error",
        "invalid handle",
        "device not found",
        "device not opened: another program or the COM port driver holds it",
        "I/O error: the adapter did not answer, or was unplugged",
        "insufficient resources",
        "invalid parameter",
        "invalid baud rate",
        "device not opened for erase",
        "device not opened for write",
        "failed to write to the device",
        "EEPROM read failed",
        "EEPROM write failed",
        "EEPROM erase failed",
        "EEPROM not present",
        "EEPROM not programmed",
        "invalid arguments",
        "not supported by this adapter or driver",
        "other error",
        "device list not ready",
    };
    const char *meaning =
        status < sizeof MEANINGS / sizeof MEANINGS[0] ? MEANINGS[status] : "unknown status";
    return std::string(meaning) + " (status " + std::to_string((unsigned long)status) + ")";
}

// The listing of the adapters and the open may both try: a missing library is
// said once.
static bool missing_said;

int d2xx_load(void)
{
    if (lib.module)
        return 1;
    DWORD err = 0;
    HMODULE m = find_library(&err);
    if (!m) {
        if (!missing_said)
            report("ftd2xx.dll",
                   "not found: %s; it comes with the adapter's driver. Set TRAWLER_PORT=COMn to "
                   "use the adapter's COM port instead.",
                   windows_error_text(err).c_str());
        missing_said = true;
        return 0;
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
        report("ftd2xx.dll", "lacks functions trawler needs; install the adapter's current "
                             "driver, or set TRAWLER_PORT=COMn");
        FreeLibrary(m);
        lib = Library{};
        return 0;
    }
    return 1;
}

void d2xx_unload(void)
{
    if (lib.module)
        FreeLibrary(lib.module);
    lib = Library{};
    missing_said = false;
}

void *d2xx_symbol(const char *name)
{
    return d2xx_load() ? reinterpret_cast<void *>(GetProcAddress(lib.module, name)) : nullptr;
}

namespace {

// The library's timer holds back a partly filled packet (16 ms by default);
// the shortest one makes the end of every frame reach the PC sooner. A driver
// that refuses 1 ms is asked for 2 ms, the shortest its documentation gives.
void ask_low_latency(Link *l)
{
    if (!lib.get_latency || !lib.set_latency)
        return;
    UCHAR ms = 0;
    if (lib.get_latency(l->vendor, &ms) != FT_OK)
        return;
    if (ms == LATENCY_FIRST_MS) {
        report(l->name, "latency timer: %u ms", (unsigned)ms);
        return;
    }
    ULONG st = lib.set_latency(l->vendor, LATENCY_FIRST_MS);
    UCHAR set = LATENCY_FIRST_MS;
    if (st != FT_OK) {
        ULONG first = st;
        set = LATENCY_SECOND_MS;
        st = ms == LATENCY_SECOND_MS ? (ULONG)FT_OK : lib.set_latency(l->vendor, LATENCY_SECOND_MS);
        if (st != FT_OK) {
            report(l->name, "latency timer: stays at %u ms; %u ms refused (%s), %u ms refused (%s)",
                   (unsigned)ms, (unsigned)LATENCY_FIRST_MS,
                   d2xx_status_text((FT_STATUS)first).c_str(), (unsigned)LATENCY_SECOND_MS,
                   d2xx_status_text((FT_STATUS)st).c_str());
            return;
        }
    }
    report(l->name, "latency timer: %u ms (was %u ms)", (unsigned)set, (unsigned)ms);
    l->saved_latency = ms;
    l->latency_set = ms != set;
}

FT_STATUS close_link(Link *l)
{
    l->magic = 0;
    return l->ops->close(l);
}

// However the process ends, open links are closed and their timer put back.
void close_open_links(void)
{
    for (Link &l : links)
        if (l.magic == LINK_MAGIC)
            close_link(&l);
}

FT_STATUS open_vendor(Link *l, void *arg, DWORD flags)
{
    if (flags != FT_OPEN_BY_SERIAL_NUMBER || !arg)
        return FT_INVALID_PARAMETER;
    if (!d2xx_load())
        return FT_DEVICE_NOT_FOUND;
    l->ops = &VENDOR_OPS;
    snprintf(l->name, sizeof l->name, "ftd2xx %s", (const char *)arg);
    ULONG st = lib.open_ex(arg, flags, &l->vendor);
    if (st != FT_OK) {
        report(l->name, "cannot open the adapter with this serial number: %s",
               d2xx_status_text((FT_STATUS)st).c_str());
        return (FT_STATUS)st;
    }
    ask_low_latency(l);
    return FT_OK;
}

// The adapter at a location of the library's device list (--list shows them).
FT_STATUS open_location(Link *l, DWORD location, const char *text)
{
    if (!d2xx_load())
        return FT_DEVICE_NOT_FOUND;
    l->ops = &VENDOR_OPS;
    snprintf(l->name, sizeof l->name, "ftd2xx at %s", text);
    ULONG st = lib.open_ex((PVOID)(uintptr_t)location, FT_OPEN_BY_LOCATION, &l->vendor);
    if (st != FT_OK) {
        report(l->name,
               "cannot open the adapter at this location: %s (trawler --list shows "
               "the adapters and which are held)",
               d2xx_status_text((FT_STATUS)st).c_str());
        return (FT_STATUS)st;
    }
    ask_low_latency(l);
    return FT_OK;
}

FT_STATUS open_port(Link *l, const std::string &name)
{
    l->ops = &PORT_OPS;
    snprintf(l->name, sizeof l->name, "%s", name.c_str());
    return com_open(name.c_str(), &l->com);
}

} // namespace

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

    // A chosen port (--port, TRAWLER_PORT) is a location of the library's
    // device list, or a COM port.
    FT_STATUS st;
    DWORD location = 0;
    if (Flags != OPEN_BY_PORT_NAME)
        st = open_vendor(l, pArg, Flags);
    else if (!pArg || !*(const char *)pArg)
        st = FT_INVALID_PARAMETER;
    else if (d2xx_location_parse((const char *)pArg, &location))
        st = open_location(l, location, (const char *)pArg);
    else
        st = open_port(l, (const char *)pArg);
    if (st != FT_OK)
        return st;
    report_note("using %s", l->name);
    l->magic = LINK_MAGIC;
    cleanup_register(close_open_links);
    *pHandle = l;
    return FT_OK;
}

FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle)
{
    Link *l = link_of(ftHandle);
    return l ? l->ops->reset(l) : FT_INVALID_HANDLE;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout)
{
    Link *l = link_of(ftHandle);
    return l ? l->ops->set_timeouts(l, ReadTimeout, WriteTimeout) : FT_INVALID_HANDLE;
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD Mask)
{
    Link *l = link_of(ftHandle);
    return l ? l->ops->purge(l, Mask) : FT_INVALID_HANDLE;
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, DWORD InTransferSize, DWORD OutTransferSize)
{
    Link *l = link_of(ftHandle);
    return l ? l->ops->set_transfer_sizes(l, InTransferSize, OutTransferSize) : FT_INVALID_HANDLE;
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToRead, DWORD *lpBytesReturned)
{
    Link *l = link_of(ftHandle);
    if (lpBytesReturned)
        *lpBytesReturned = 0;
    return l ? l->ops->read(l, lpBuffer, BytesToRead, lpBytesReturned) : FT_INVALID_HANDLE;
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToWrite, DWORD *lpBytesWritten)
{
    Link *l = link_of(ftHandle);
    return l ? l->ops->write(l, lpBuffer, BytesToWrite, lpBytesWritten) : FT_INVALID_HANDLE;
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
