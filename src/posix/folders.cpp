// A folder's files, with its subfolders', for a folder of DATs.
#include "files.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

bool file_is_folder(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// What one entry of a folder is: a file to list, a folder to go into, or
// nothing (a link to a folder, which is not followed); why is set where it
// cannot be looked at.
enum Kind { LISTED, SUBFOLDER, PASSED_OVER };

Kind kind_of(const std::string &path, std::string *why)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *why = strerror(errno);
        return LISTED;
    }
    if (S_ISDIR(st.st_mode))
        return SUBFOLDER;
    if (S_ISLNK(st.st_mode)) {
        if (stat(path.c_str(), &st) != 0) {
            *why = strerror(errno); // a link to nothing
            return LISTED;
        }
        if (S_ISDIR(st.st_mode))
            return PASSED_OVER;
    }
    // A pipe or a device would hold the reader up, or never end.
    if (!S_ISREG(st.st_mode))
        *why = "not a regular file";
    return LISTED;
}

void list(const std::string &folder, std::vector<FolderItem> *items)
{
    DIR *d = opendir(folder.c_str());
    if (!d) {
        items->push_back(FolderItem{folder, strerror(errno)});
        return;
    }
    std::vector<std::string> subfolders;
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    for (;;) {
        errno = 0;
        const dirent *e = readdir(d);
        if (!e) {
            if (errno)
                items->push_back(FolderItem{folder, strerror(errno)});
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = prefix + e->d_name, why;
        Kind k = kind_of(path, &why);
        if (k == SUBFOLDER)
            subfolders.push_back(path);
        else if (k == LISTED)
            items->push_back(FolderItem{path, why});
    }
    closedir(d);
    for (const std::string &sub : subfolders)
        list(sub, items);
}

} // namespace

void folder_list(const char *path, std::vector<FolderItem> *items)
{
    list(*path ? path : ".", items);
}
