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
