// Text on Windows: inside the tool every string is UTF-8; Windows' own
// interfaces take UTF-16. The conversions, Windows' error texts, and file
// names in the form that the wide file interfaces take whatever their length.
#pragma once

#include <windows.h>

#include <string>

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring utf8_to_wide(const char *text);
std::string wide_to_utf8(const wchar_t *text);
// What Windows says of an error number, in UTF-8, without the line break:
// "Access is denied. (error 5)". The number is always there.
std::string windows_error_text(DWORD err);
// A path for the wide file interfaces: an absolute path that is long, or any
// path once made absolute that is long, gets "\\?\" (or "\\?\UNC\" for a
// network path) so that Windows' 260-character limit does not apply. Short
// paths stay as they are.
std::wstring long_path(const char *utf8_path);
