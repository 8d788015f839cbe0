// What the adapter library (adapter_d2xx.cpp) and the adapter list
// (adapter_list.cpp) share on Windows: the vendor's library, loaded once,
// and the form a location takes on the command line.
#pragma once

#include <windows.h>

#include <cstddef>

// A function of ftd2xx.dll, loaded from the application's folder or System32
// if it is not loaded yet; null when the library or the function is missing
// (the library's absence is said on standard error).
void *d2xx_symbol(const char *name);

// A location of the library's device list as --list prints it and --port
// takes it: hexadecimal, "0x2113".
void d2xx_location_text(DWORD location, char *out, size_t outlen);
// Reads a location in that form; 1 when text is one, else 0.
int d2xx_location_parse(const char *text, DWORD *location);
