#include "files.h"

#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

int file_size(FILE *f, uint64_t *size)
{
    long long n = _filelengthi64(_fileno(f));
    if (n < 0)
        return 0;
    *size = (uint64_t)n;
    return 1;
}

int file_size_at(const char *path, uint64_t *size)
{
    struct _stat64 st;
    if (_stat64(path, &st) != 0)
        return 0;
    *size = (uint64_t)st.st_size;
    return 1;
}

int file_cut(FILE *f, uint64_t size)
{
    return file_cut_fd(_fileno(f), size);
}

int file_cut_fd(int fd, uint64_t size)
{
    return _chsize_s(fd, (long long)size) == 0;
}

int file_folder_writable(const char *path)
{
    struct _stat64 st;
    if (_stat64(path, &st) == 0 && (st.st_mode & _S_IFDIR))
        return EISDIR;
    std::string folder(path);
    size_t slash = folder.find_last_of("/\\");
    if (slash == std::string::npos)
        folder = ".";
    else if (slash == 0 || (slash == 2 && folder[1] == ':'))
        folder = folder.substr(0, slash + 1); // a drive's or the root folder
    else
        folder = folder.substr(0, slash);
    if (_stat64(folder.c_str(), &st) != 0)
        return errno;
    if (!(st.st_mode & _S_IFDIR))
        return ENOTDIR;
    // A folder's read-only mark does not stop files being made in it on
    // Windows; only its existence is checked.
    return 0;
}
