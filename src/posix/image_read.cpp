// Large files on 32-bit systems as well.
#define _FILE_OFFSET_BITS 64

#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

struct ImageFile {
    int fd;
};

ImageFile *image_open(const char *path, uint64_t *size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // close() may change errno, so the fstat failure's errno is put back for the caller, which
        // gets only nullptr.
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    // A directory opens read-only without error, so it is turned away here with EISDIR.
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    ImageFile *f = new (std::nothrow) ImageFile{fd};
    if (!f) {
        close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    // The image is read once, front to back: the kernel may read far ahead.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    *size = (uint64_t)st.st_size;
    return f;
}

long long image_read(ImageFile *f, unsigned char *buf, size_t len)
{
    size_t done = 0;
    // read() may return fewer bytes than asked, so the loop goes on until len bytes, end of file
    // (a shorter count) or an error (-1, dropping bytes already read).
    while (done < len) {
        ssize_t n = read(f->fd, buf + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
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
    close(f->fd);
    delete f;
}
