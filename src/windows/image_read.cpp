// Images are opened by their UTF-8 names through the wide functions, long
// paths included, so that any name the file system holds can be read.
#include "files.h"

#include "text.h"

#include <windows.h>

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <sys/stat.h>

// Owns the descriptor from image_open until image_close, which closes it and frees the struct.
struct ImageFile {
    int fd;
};

ImageFile *image_open(const char *path, uint64_t *size)
{
    int fd = _wopen(long_path(path).c_str(), _O_RDONLY | _O_BINARY | _O_SEQUENTIAL | _O_NOINHERIT);
    if (fd < 0)
        return nullptr;
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0) {
        // errno is kept across _close so that the caller sees why _fstat64 failed.
        int err = errno;
        _close(fd);
        errno = err;
        return nullptr;
    }
    if ((st.st_mode & _S_IFMT) == _S_IFDIR) {
        _close(fd);
        errno = EISDIR;
        return nullptr;
    }
    ImageFile *f = new (std::nothrow) ImageFile{fd};
    if (!f) {
        _close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    *size = (uint64_t)st.st_size;
    return f;
}

long long image_read(ImageFile *f, unsigned char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // _read takes an unsigned count and returns an int, so each call asks for at most 1 GiB; a
        // 3 GiB buffer takes at least three calls.
        size_t want = len - done > 0x40000000u ? 0x40000000u : len - done;
        int n = _read(f->fd, buf + done, (unsigned)want);
        if (n < 0)
            return -1;
        // At the end of the file, the count so far is returned, which may be short of len.
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (long long)done;
}

void image_close(ImageFile *f)
{
    if (!f)
        return;
    _close(f->fd);
    delete f;
}
