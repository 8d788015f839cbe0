#include "files.h"

#include "text.h"

#include <atomic>
#include <cerrno>
#include <cwchar>
#include <fcntl.h>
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
    if (st.st_mode & _S_IFDIR) {
        errno = EISDIR;
        return false;
    }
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

// The held image: a handle that shares reading only, so that no other
// program can open the file for writing while the session runs; the dumps
// write through copies of it. Read from the console handler's thread, hence
// an atomic; the name is kept for the removal of a file made and never
// written to.
static std::atomic<HANDLE> held{INVALID_HANDLE_VALUE};
static std::atomic<bool> held_created{false};
static wchar_t held_path[32768];

static int errno_of(DWORD err)
{
    switch (err) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}

int file_hold(const char *path, bool *created, long *holder)
{
    file_let_go();
    *created = false;
    *holder = 0; // Windows does not say who holds a file without more ado
    const std::wstring wide = long_path(path);
    DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return EISDIR;
    // Writing (which cutting back needs as well) and reading; others may
    // read, nobody else may write or remove it.
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    HANDLE h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
        *created = true;
    else if (GetLastError() == ERROR_FILE_EXISTS)
        h = CreateFileW(wide.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return errno_of(GetLastError());
    if (wide.size() < sizeof held_path / sizeof held_path[0])
        wcscpy(held_path, wide.c_str());
    else
        held_path[0] = L'\0';
    held_created = *created && held_path[0];
    held = h;
    return 0;
}

FILE *file_open_held(const char *path)
{
    HANDLE h = held;
    if (h == INVALID_HANDLE_VALUE)
        return file_open(path, "ab+");
    // A copy of the held handle: the share mode refuses any second open
    // for writing, this process's own included.
    HANDLE copy;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        errno = errno_of(GetLastError());
        return nullptr;
    }
    int fd = _open_osfhandle((intptr_t)copy, _O_APPEND);
    if (fd < 0) {
        CloseHandle(copy);
        return nullptr;
    }
    FILE *f = _fdopen(fd, "ab+");
    if (!f) {
        int err = errno;
        _close(fd);
        errno = err;
    }
    return f;
}

void file_let_go(void)
{
    HANDLE h = held.exchange(INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER size;
    bool unused = held_created && GetFileSizeEx(h, &size) && size.QuadPart == 0;
    CloseHandle(h);
    // Made here and never written to: removed again.
    if (unused)
        DeleteFileW(held_path);
}

bool file_owner_root_by_sudo(void)
{
    return false; // no sudo: a file belongs to whoever made it
}
