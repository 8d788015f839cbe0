// Text for the console on Windows. Inside the tool all text is UTF-8, and the
// C runtime hands it to a console byte by byte in the console's code page,
// which turns a name like "ディスク.iso" into mojibake. Where standard output
// or standard error is a console, stream_write_text (files.h) converts what
// is written there to UTF-16 and writes it with WriteConsoleW, on the thread
// that prints and before it returns; a redirected stream gets the UTF-8
// bytes as they are.
#pragma once

#include <cstddef>
#include <string>

// What is left of a UTF-8 sequence that a write cut in two.
struct Utf8Carry {
    char bytes[4];
    size_t n;
};

// data[0..n) after what carry holds, as UTF-16; an incomplete sequence at the
// end waits in carry for the next bytes. Invalid bytes become U+FFFD.
std::wstring console_text(Utf8Carry *carry, const char *data, size_t n);
