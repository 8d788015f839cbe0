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
    const char *slash = nullptr;
    for (const char *c = path; *c; c++)
        if (*c == '/' || *c == '\\')
            slash = c;
    // A drive's or the root folder keeps its slash.
    size_t keep = !slash ? 0
                  : slash == path || (slash == path + 2 && path[1] == ':')
                      ? (size_t)(slash - path) + 1
                      : (size_t)(slash - path);
    const std::string folder = slash ? std::string(path, keep) : std::string(".");
    if (_stat64(folder.c_str(), &st) != 0)
        return errno;
    if (!(st.st_mode & _S_IFDIR))
        return ENOTDIR;
    // A folder's read-only mark does not stop files being made in it on
    // Windows; only its existence is checked.
    return 0;
}
