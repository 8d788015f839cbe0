// The adapter library on Windows: the vendor's ftd2xx.dll, installed with the
// adapter's driver, loaded at run time, or a COM port when the port chosen
// (--port or TRAWLER_PORT) names one. Which of the two a handle speaks is chosen once, when it
// opens, as a table of operations; everything above the table is the same for both: the handle
// table and the messages. Reads and writes are plain ones under the timeouts last set. How the
// library is found and loaded is d2xx_library.cpp's.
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

namespace {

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
    return vendor_said(l, "FT_ResetDevice", d2xx_lib.reset_device(l->vendor));
}
FT_STATUS vendor_set_timeouts(Link *l, DWORD read_ms, DWORD write_ms)
{
    return vendor_said(l, "FT_SetTimeouts", d2xx_lib.set_timeouts(l->vendor, read_ms, write_ms));
}
FT_STATUS vendor_purge(Link *l, DWORD mask)
{
    return vendor_said(l, "FT_Purge", d2xx_lib.purge(l->vendor, mask));
}
FT_STATUS vendor_set_transfer_sizes(Link *l, DWORD in_size, DWORD out_size)
{
    return vendor_said(l, "FT_SetUSBParameters",
                       d2xx_lib.set_usb_parameters(l->vendor, in_size, out_size));
}
FT_STATUS vendor_read(Link *l, void *buf, DWORD count, DWORD *got)
{
    return vendor_said(l, "FT_Read", d2xx_lib.read(l->vendor, buf, count, got));
}
FT_STATUS vendor_write(Link *l, void *buf, DWORD count, DWORD *put)
{
    return vendor_said(l, "FT_Write", d2xx_lib.write(l->vendor, buf, count, put));
}
FT_STATUS vendor_close(Link *l)
{
    if (l->latency_set && d2xx_lib.set_latency)
        d2xx_lib.set_latency(l->vendor, l->saved_latency);
    return (FT_STATUS)d2xx_lib.close(l->vendor);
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

// The library's timer holds back a partly filled packet (16 ms by default);
// the shortest one makes the end of every frame reach the PC sooner. A driver
// that refuses 1 ms is asked for 2 ms, the shortest its documentation gives.
void ask_low_latency(Link *l)
{
    if (!d2xx_lib.get_latency || !d2xx_lib.set_latency)
        return;
    UCHAR ms = 0;
    if (d2xx_lib.get_latency(l->vendor, &ms) != FT_OK)
        return;
    if (ms == LATENCY_FIRST_MS) {
        report(l->name, "latency timer: %u ms", (unsigned)ms);
        return;
    }
    ULONG st = d2xx_lib.set_latency(l->vendor, LATENCY_FIRST_MS);
    UCHAR set = LATENCY_FIRST_MS;
    if (st != FT_OK) {
        ULONG first = st;
        set = LATENCY_SECOND_MS;
        st = ms == LATENCY_SECOND_MS ? (ULONG)FT_OK
                                     : d2xx_lib.set_latency(l->vendor, LATENCY_SECOND_MS);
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
    ULONG st = d2xx_lib.open_ex(arg, flags, &l->vendor);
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
    ULONG st = d2xx_lib.open_ex((PVOID)(uintptr_t)location, FT_OPEN_BY_LOCATION, &l->vendor);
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
