// The attached adapters on Windows, from the vendor library's device list.
// Only the two list functions trawler calls are declared here, as the
// function types our code needs; the library is the one d2xx_library.cpp
// loads.
#include "adapter_list.h"

#include "d2xx_symbol.h"
#include "dll.h"
#include "report.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

typedef ULONG(WINAPI *CreateDeviceInfoListFn)(DWORD *count);
typedef ULONG(WINAPI *GetDeviceInfoDetailFn)(DWORD index, DWORD *flags, DWORD *type, DWORD *id,
                                             DWORD *location, PVOID serial, PVOID description,
                                             PVOID *handle);

// The library's flag for a device that a program has open; such a device is
// listed without its serial number.
const DWORD DEVICE_OPENED = 1;

// The serial number of an adapter: the chip's own, or on a multi-channel
// chip its first channel's, which the library names with an A after it.
bool is_adapter(const char *found, const char *serial)
{
    size_t n = strlen(serial);
    return strncmp(found, serial, n) == 0 &&
           (found[n] == '\0' || (found[n] == 'A' && found[n + 1] == '\0'));
}

} // namespace

void d2xx_location_text(DWORD location, char *out, size_t outlen)
{
    snprintf(out, outlen, "0x%lX", (unsigned long)location);
}

bool d2xx_location_parse(const char *text, DWORD *location)
{
    if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X') || text[2] == '\0')
        return false;
    unsigned long value = 0;
    for (const char *p = text + 2; *p; p++) {
        int digit = *p >= '0' && *p <= '9'   ? *p - '0'
                    : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                    : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                             : -1;
        if (digit < 0 || value > 0xFFFFFFFul)
            return false;
        value = value * 16 + (unsigned long)digit;
    }
    *location = (DWORD)value;
    return true;
}

int adapter_list(const char *serial, AdapterInfo *list, int max)
{
    auto create_list =
        dll_function<CreateDeviceInfoListFn>(d2xx_module(), "FT_CreateDeviceInfoList");
    auto get_detail = dll_function<GetDeviceInfoDetailFn>(d2xx_module(), "FT_GetDeviceInfoDetail");
    if (!create_list || !get_detail) {
        report_note("the adapters cannot be listed without the adapter library's device list");
        return -1;
    }
    DWORD count = 0;
    ULONG st = create_list(&count);
    if (st != 0) {
        report("ftd2xx.dll", "FT_CreateDeviceInfoList: status %lu", st);
        return -1;
    }
    int n = 0;
    for (DWORD i = 0; i < count; i++) {
        DWORD flags = 0, type = 0, id = 0, location = 0;
        char found[64] = "", description[128] = "";
        PVOID handle = nullptr;
        if (get_detail(i, &flags, &type, &id, &location, found, description, &handle) != 0)
            continue;
        found[sizeof found - 1] = '\0';
        // A device another program has open comes without its serial number:
        // it may be an adapter, and it is not free.
        bool held = (flags & DEVICE_OPENED) != 0;
        if (!(held && found[0] == '\0') && !is_adapter(found, serial))
            continue;
        if (n < max) {
            AdapterInfo *a = &list[n];
            *a = AdapterInfo{};
            d2xx_location_text(location, a->port, sizeof a->port);
            a->held = held;
        }
        n++;
    }
    return n;
}

const char *adapter_usb_path(FT_HANDLE)
{
    return nullptr; // the library gives a location, not the USB path
}

void adapter_explain_refusal(const char *port)
{
    // The device list marks no adapter as refused; an open that is refused
    // says so through the library's status.
    report(port, "permission to open the adapter was refused");
}
