// A folder's files, with its subfolders', for a folder of DATs: the wide
// find functions, so that any name on the disk is found, and a long path.
#include "files.h"

#include "text.h"

#include <windows.h>

bool file_is_folder(const char *path)
{
    DWORD attrs = GetFileAttributesW(long_path(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

void list(const std::string &folder, std::vector<FolderItem> *items)
{
    const char last = folder.back();
    const std::string prefix = last == '\\' || last == '/' || last == ':' ? folder : folder + "\\";
    WIN32_FIND_DATAW e;
    HANDLE h = FindFirstFileW(long_path((prefix + "*").c_str()).c_str(), &e);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND) // an empty folder of a drive's root
            items->push_back(FolderItem{folder, windows_error_text(err)});
        return;
    }
    std::vector<std::string> subfolders;
    do {
        if (wcscmp(e.cFileName, L".") == 0 || wcscmp(e.cFileName, L"..") == 0)
            continue;
        std::string path = prefix + wide_to_utf8(e.cFileName);
        if (!(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            items->push_back(FolderItem{path, ""});
        else if (!(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) // a link or junction
            subfolders.push_back(path);
    } while (FindNextFileW(h, &e));
    DWORD err = GetLastError();
    FindClose(h);
    if (err != ERROR_NO_MORE_FILES)
        items->push_back(FolderItem{folder, windows_error_text(err)});
    for (const std::string &sub : subfolders)
        list(sub, items);
}

} // namespace

void folder_list(const char *path, std::vector<FolderItem> *items)
{
    list(*path ? path : ".", items);
}
