// The vendor's library on Windows, ftd2xx.dll: how it is found and loaded
// (d2xx_library.cpp), the functions of it that trawler calls, declared as the
// function types our code needs, and what its statuses mean. The adapter
// operations themselves are those of adapter.h (adapter_d2xx.cpp).
#pragma once

#include "adapter.h"

#include <windows.h>

#include <string>

// The vendor library's calling shapes: handles are pointers, statuses and
// sizes 32-bit unsigned.
typedef ULONG(WINAPI *OpenExFn)(PVOID arg, DWORD flags, PVOID *handle);
typedef ULONG(WINAPI *HandleFn)(PVOID handle);
typedef ULONG(WINAPI *TwoSizesFn)(PVOID handle, ULONG first, ULONG second);
typedef ULONG(WINAPI *PurgeFn)(PVOID handle, ULONG mask);
typedef ULONG(WINAPI *TransferFn)(PVOID handle, PVOID buffer, DWORD count, DWORD *moved);
typedef ULONG(WINAPI *GetLatencyFn)(PVOID handle, UCHAR *ms);
typedef ULONG(WINAPI *SetLatencyFn)(PVOID handle, UCHAR ms);

struct D2xxLibrary {
    HMODULE module;
    OpenExFn open_ex;
    HandleFn reset_device, close;
    TwoSizesFn set_timeouts, set_usb_parameters;
    PurgeFn purge;
    TransferFn read, write;
    GetLatencyFn get_latency; // optional
    SetLatencyFn set_latency; // optional
};

// The loaded library's functions; all null until d2xx_load succeeds.
extern D2xxLibrary d2xx_lib;

// How a library is loaded: LoadLibraryExW's shape. A seam, so that a test can
// make a call fail as an old Windows would.
typedef HMODULE(WINAPI *LibraryLoader)(LPCWSTR name, HANDLE reserved, DWORD flags);
extern LibraryLoader d2xx_loader;

// Loads ftd2xx.dll once, from the application's folder or System32, never
// from the current folder: with the search flags where Windows knows them,
// else (Windows 7 without its loader update refuses them with
// ERROR_INVALID_PARAMETER) by its full path in those two folders, in that
// order. Whether it is loaded with every function trawler needs; the reason
// why not on standard error.
bool d2xx_load(void);
// Forgets the loaded library (for tests).
void d2xx_unload(void);

// What a status of the vendor's library means, with its number:
// "device not found (status 2)".
std::string d2xx_status_text(FT_STATUS status);

// The latency timer that opening asks for: the shortest, 1 ms, and where the
// library refuses that, 2 ms, the shortest its documentation gives.
enum { LATENCY_FIRST_MS = 1, LATENCY_SECOND_MS = 2 };
