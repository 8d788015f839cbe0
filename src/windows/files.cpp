#include "files.h"

#include "text.h"

#include <cerrno>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

FILE *file_open(const char *path, const char *mode)
{
    return _wfopen(long_path(path).c_str(), utf8_to_wide(mode).c_str());
}

bool file_size(FILE *f, uint64_t *size)
{
    long long n = _filelengthi64(_fileno(f));
    if (n < 0)
        return false;
    *size = (uint64_t)n;
    return true;
}

bool file_size_at(const char *path, uint64_t *size)
{
    struct _stat64 st;
    if (_wstat64(long_path(path).c_str(), &st) != 0)
        return false;
    *size = (uint64_t)st.st_size;
    return true;
}

bool file_cut(FILE *f, uint64_t size)
{
    return file_cut_fd(_fileno(f), size);
}

// Through the file's own handle rather than _chsize_s, which takes the C
// runtime's lock on the descriptor: the console handler may have to cut
// back while the main thread, stopped, holds it.
bool file_cut_fd(int fd, uint64_t size)
{
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    LARGE_INTEGER at;
    at.QuadPart = (LONGLONG)size;
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return false;
    }
    return true;
}

bool file_is_terminal(FILE *f)
{
    return _isatty(_fileno(f)) != 0;
}

int file_folder_writable(const char *path)
{
    // Through the wide interface: the name may hold any character.
    struct _stat64 st;
    if (_wstat64(long_path(path).c_str(), &st) == 0 && (st.st_mode & _S_IFDIR))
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
    if (_wstat64(long_path(folder.c_str()).c_str(), &st) != 0)
        return errno;
    if (!(st.st_mode & _S_IFDIR))
        return ENOTDIR;
    // A folder's read-only mark does not stop files being made in it on
    // Windows; only its existence is checked.
    return 0;
}

bool file_owner_root_by_sudo(void)
{
    return false; // no sudo: a file belongs to whoever made it
}
