// Text for the console on Windows. Inside the tool all text is UTF-8, and the
// C runtime hands it to a console byte by byte in the console's code page,
// which turns a name like "ディスク.iso" into mojibake. Where standard output
// or standard error is a console, what is written there goes through a pipe
// to a thread of its own that passes it on with WriteConsoleW; a redirected
// stream gets the UTF-8 bytes as they are.
#pragma once

#include <cstddef>
#include <string>

// What is left of a UTF-8 sequence that a read cut in two.
struct Utf8Carry {
    char bytes[4];
    size_t n;
};

// data[0..n) after what carry holds, as UTF-16; an incomplete sequence at the
// end waits in carry for the next bytes. Invalid bytes become U+FFFD.
std::wstring console_text(Utf8Carry *carry, const char *data, size_t n);

// Puts standard output and standard error, each where it is a console, on
// the way through WriteConsoleW. Called once, at start.
void console_text_start(void);
// Waits until what was written so far has reached the console (a second at
// most); called before the process ends.
void console_text_drain(void);
