// Large files on 32-bit systems as well.
#define _FILE_OFFSET_BITS 64

#include "files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets");

FILE *file_open(const char *path, const char *mode)
{
    return fopen(path, mode);
}

bool file_size(FILE *f, uint64_t *size)
{
    struct stat st;
    if (fstat(fileno(f), &st) != 0)
        return false;
    *size = (uint64_t)st.st_size;
    return true;
}

bool file_size_at(const char *path, uint64_t *size)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    *size = (uint64_t)st.st_size;
    return true;
}

bool file_cut(FILE *f, uint64_t size)
{
    return file_cut_fd(fileno(f), size);
}

bool file_cut_fd(int fd, uint64_t size)
{
    return ftruncate(fd, (off_t)size) == 0;
}

bool file_is_terminal(FILE *f)
{
    return isatty(fileno(f)) != 0;
}

int file_folder_writable(const char *path)
{
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
        return EISDIR;
    std::string folder(path);
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    if (stat(folder.c_str(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(folder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool file_owner_root_by_sudo(void)
{
    // Root itself (CI, a root shell) is not told: its files are meant to be root's.
    const char *uid = getenv("SUDO_UID");
    return geteuid() == 0 && uid && uid[0] && strcmp(uid, "0") != 0;
}
