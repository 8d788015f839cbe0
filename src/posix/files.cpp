// Large files on 32-bit systems as well.
#define _FILE_OFFSET_BITS 64

#include "files.h"

#include "locks_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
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
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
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

// The held image: its descriptor (its own open file description, which
// carries the lock), its identity, and its name for the removal of a file
// made and never written to. Read from a signal handler, hence plain values
// set before they are used.
static volatile int held_fd = -1;
static volatile bool held_created;
static dev_t held_dev;
static ino_t held_ino;
static char held_path[4096];

// Locks fd for this process alone; EWOULDBLOCK with *holder when another has it.
static int lock(int fd, long *holder)
{
    *holder = 0;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    int err = errno;
    struct stat st;
    if (err == EWOULDBLOCK && fstat(fd, &st) == 0)
        locks_table_find("/proc/locks", st.st_dev, st.st_ino, true, (long)getpid(), holder);
    return err;
}

// Makes fd (locked) the held file.
static void hold(int fd, const char *path, bool created)
{
    struct stat st;
    if (fstat(fd, &st) == 0) {
        held_dev = st.st_dev;
        held_ino = st.st_ino;
    }
    snprintf(held_path, sizeof held_path, "%s", path);
    held_created = created;
    held_fd = fd;
}

int file_hold(const char *path, bool *created, long *holder)
{
    file_let_go();
    *created = false;
    *holder = 0;
    // Made here, or there before: only a file this process made is removed
    // again when nothing was written to it. A folder is refused by the open
    // (EISDIR); a pipe without a reader too, rather than waited for.
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0)
        *created = true;
    else if (errno == EEXIST)
        fd = open(path, flags);
    if (fd < 0)
        return errno;
    int err = lock(fd, holder);
    if (err) {
        // The file was made here but another process locked it first: it is theirs.
        close(fd);
        *created = false;
        return err;
    }
    hold(fd, path, *created);
    return 0;
}

FILE *file_open_held(const char *path)
{
    FILE *f = fopen(path, "ab+e");
    if (!f || held_fd < 0)
        return f;
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        int err = errno;
        fclose(f);
        errno = err;
        return nullptr;
    }
    if (st.st_dev == held_dev && st.st_ino == held_ino)
        return f;
    // The name means another file now (the held one was removed and the
    // name made anew): that one is held in its place, unless another process
    // holds it.
    int fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    long holder;
    int err = fd < 0 ? errno : lock(fd, &holder);
    if (err) {
        if (fd >= 0)
            close(fd);
        fclose(f);
        errno = err;
        return nullptr;
    }
    int old = held_fd;
    held_fd = -1;
    close(old);
    hold(fd, path, false);
    return f;
}

void file_let_go(void)
{
    int fd = held_fd;
    if (fd < 0)
        return;
    held_fd = -1;
    struct stat st, named;
    // Only the file this process made, still empty and still under its name.
    if (held_created && fstat(fd, &st) == 0 && st.st_size == 0 && stat(held_path, &named) == 0 &&
        named.st_dev == st.st_dev && named.st_ino == st.st_ino)
        unlink(held_path);
    close(fd);
}

void stream_write_text(FILE *stream, const char *text, size_t n)
{
    fwrite(text, 1, n, stream);
    fflush(stream);
}

bool file_owner_root_by_sudo(void)
{
    // Root itself (CI, a root shell) is not told: its files are meant to be root's.
    const char *uid = getenv("SUDO_UID");
    return geteuid() == 0 && uid && uid[0] && strcmp(uid, "0") != 0;
}
