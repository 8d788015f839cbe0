// Large files on 32-bit systems as well.
#define _FILE_OFFSET_BITS 64

#include "files.h"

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
