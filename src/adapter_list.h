// The adapters attached to this PC, for a user with several consoles: each
// adapter has the same serial number, so they are told apart by where they
// are plugged in. Implemented beside the adapter library of each platform
// (linux/usb_lookup.cpp, windows/adapter_list.cpp); tests link a stand-in.
#pragma once

#include "adapter.h"

#include <cstddef>

struct AdapterInfo {
    // What --port takes to open this adapter: /dev/ttyUSBn on Linux, the
    // library's location on Windows.
    char port[64];
    // The USB bus and port chain (such as 1-2.3): the same for the same
    // socket. Empty where it is not known.
    char usb_path[64];
    // Windows: the adapter's COM port, where the system tells it without
    // opening the adapter. Empty otherwise.
    char com[16];
    // Another program has it open.
    bool held;
    // Who holds it, where known ("process 1234"); empty otherwise.
    char holder[48];
    // This user may not open it: no permission (Linux: the device node's
    // mode, owner and group refuse read and write).
    bool refused;
};

// The most adapters listed; more are counted but not described.
enum { ADAPTERS_MAX = 16 };

// Lists the attached adapters with the serial number `serial` (one entry
// per USB device: a multi-port chip is one adapter) into list, at most max
// of them, without opening any. Returns how many are attached (which may be
// more than max), or -1 when the system could not be asked (said on standard
// error).
int adapter_list(const char *serial, AdapterInfo *list, int max);

// Says on standard error, in one message, that permission to open port was
// refused and the ways to get it (on Linux the group that owns the device
// node, read from it, and trawler's udev rule).
void adapter_explain_refusal(const char *port);

// One adapter as a line of `trawler --list`, without the line break.
void adapter_describe(const AdapterInfo *adapter, char *out, size_t outlen);

// The USB path of the adapter behind an open handle, for diagnostics and
// records; null where it is not known (a port that is no USB adapter).
const char *adapter_usb_path(FT_HANDLE ftHandle);
