// The vendor's library on Windows, ftd2xx.dll: how it is found and loaded,
// and what its statuses mean. The adapter operations themselves are those of
// adapter.h.
#pragma once

#include "adapter.h"

#include <windows.h>

#include <string>

// How a library is loaded: LoadLibraryExW's shape. A seam, so that a test can
// make a call fail as an old Windows would.
typedef HMODULE(WINAPI *LibraryLoader)(LPCWSTR name, HANDLE reserved, DWORD flags);
extern LibraryLoader d2xx_loader;

// Loads ftd2xx.dll once, from the application's folder or System32, never
// from the current folder: with the search flags where Windows knows them,
// else (Windows 7 without its loader update refuses them with
// ERROR_INVALID_PARAMETER) by its full path in those two folders, in that
// order. 1 when it is loaded with every function trawler needs; else 0, with
// the reason on standard error.
int d2xx_load(void);
// Forgets the loaded library (for tests).
void d2xx_unload(void);

// What a status of the vendor's library means, with its number:
// "device not found (status 2)".
std::string d2xx_status_text(FT_STATUS status);

// The latency timer that opening asks for: the shortest, 1 ms, and where the
// library refuses that, 2 ms, the shortest its documentation gives.
enum { LATENCY_FIRST_MS = 1, LATENCY_SECOND_MS = 2 };
