#include "files.h"

#include <io.h>
#include <sys/stat.h>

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
    if (_stat64(path, &st) != 0)
        return false;
    *size = (uint64_t)st.st_size;
    return true;
}

bool file_cut(FILE *f, uint64_t size)
{
    return file_cut_fd(_fileno(f), size);
}

bool file_cut_fd(int fd, uint64_t size)
{
    return _chsize_s(fd, (long long)size) == 0;
}

bool file_is_terminal(FILE *f)
{
    return _isatty(_fileno(f)) != 0;
}
