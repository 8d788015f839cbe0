// Wildcards in the names of images to check: cmd.exe hands "*.iso" over as it
// is, so the program looks for the files itself. Only the images' names are
// expanded, not a DAT's or the output file's, which the C runtime's own
// globbing would expand as well. The names are in UTF-8 and the search uses
// the wide functions, so that any name on the disk is found.
#include "platform.h"

#include "text.h"

#include <windows.h>

#include <algorithm>

// Whether name matches pattern, * standing for any run of characters and ?
// for one, without regard to case, as the file system compares names.
// FindFirstFileW also matches the short 8.3 names, so that "*.iso" would
// find "old.iso1" through its short name "OLD~1.ISO": its results are
// checked again here against the long name.
static bool matches(const wchar_t *pattern, const wchar_t *name)
{
    const wchar_t *star = nullptr, *after_star = nullptr;
    while (*name) {
        if (*pattern == L'*') {
            star = pattern++;
            after_star = name;
        } else if (*pattern == L'?' ||
                   (*pattern && CompareStringOrdinal(pattern, 1, name, 1, TRUE) == CSTR_EQUAL)) {
            pattern++;
            name++;
        } else if (star) {
            pattern = star + 1;
            name = ++after_star;
        } else {
            return false;
        }
    }
    while (*pattern == L'*')
        pattern++;
    return *pattern == 0;
}

// The last part of a name: what follows its last \, / or drive's colon.
static std::string last_part(const std::string &name)
{
    size_t cut = name.find_last_of("\\/:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The files that one name with wildcards matches, in order; none when it
// has no wildcard in its last part or matches nothing.
static std::vector<std::string> expand(const std::string &name)
{
    std::vector<std::string> found;
    size_t cut = name.find_last_of("\\/:");
    std::string folder = cut == std::string::npos ? "" : name.substr(0, cut + 1);
    std::string last = last_part(name);
    if (last.find_first_of("*?") == std::string::npos)
        return found;
    std::wstring pattern = utf8_to_wide(last.c_str());
    WIN32_FIND_DATAW entry;
    HANDLE h = FindFirstFileW(long_path(name.c_str()).c_str(), &entry);
    if (h == INVALID_HANDLE_VALUE)
        return found;
    do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        if (matches(pattern.c_str(), entry.cFileName))
            found.push_back(folder + wide_to_utf8(entry.cFileName));
    } while (FindNextFileW(h, &entry));
    FindClose(h);
    std::sort(found.begin(), found.end());
    return found;
}

void plat_expand_wildcards(std::vector<std::string> *names)
{
    std::vector<std::string> out;
    for (const std::string &name : *names) {
        std::vector<std::string> found = expand(name);
        if (found.empty())
            out.push_back(name);
        else
            out.insert(out.end(), found.begin(), found.end());
    }
    names->swap(out);
}

bool plat_unmatched_pattern(const char *name)
{
    return last_part(name).find_first_of("*?") != std::string::npos;
}
