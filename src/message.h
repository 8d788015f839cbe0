// The tool's own messages on standard output: the menu, the replies, the
// dump's progress and summary, the verdicts, the help and the version. Every
// module prints them through here, as it reports through report.h on
// standard error. Each text has reached the terminal or the console, or the
// pipe or file standard output is, when the call returns: nothing waits in a
// buffer for the process to end, however it ends.
#pragma once

#include "report.h"

#include <cstdarg>
#include <cstddef>
#include <string>

// A message formatted as printf does.
void message(const char *format, ...) REPORT_PRINTF(1, 2);
// A message as it is.
void message_text(const char *text);

// format with args as vsnprintf formats them, whatever the length; for the
// writers of standard output and standard error.
std::string text_format(const char *format, va_list args);

// Turns each control character of s from `from` on (C0, DEL, and the C1
// codes U+0080 to U+009F in UTF-8) into a space, so that a text from outside
// (a DAT's names, a zip's member names, a parser's words) can neither add
// lines of its own nor send the terminal commands.
void text_blank_controls(std::string &s, size_t from = 0);
