// What the adapter library (adapter_d2xx.cpp) and the adapter list
// (adapter_list.cpp) share on Windows: the vendor's library, loaded once,
// and the form a location takes on the command line.
#pragma once

#include <windows.h>

#include <cstddef>

// ftd2xx.dll, loaded from the application's folder or System32 if it is not
// loaded yet; null when it is missing (said on standard error). Its
// functions are taken with dll_function (dll.h).
HMODULE d2xx_module(void);

// A location of the library's device list as --list prints it and --port
// takes it: hexadecimal, "0x2113".
void d2xx_location_text(DWORD location, char *out, size_t outlen);
// Reads a location in that form; whether text is one.
bool d2xx_location_parse(const char *text, DWORD *location);
