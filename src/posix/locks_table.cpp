/*
 * Reads the lock table one line at a time and stops at the first holder's line that names the file
 * and passes the filters.
 */
#include "locks_table.h"

#include <cstdio>
#include <cstring>
#include <sys/sysmacros.h>

bool locks_table_find(const char *path, dev_t dev, ino_t ino, bool flock_write, long skip,
                      long *pid)
{
    *pid = 0;
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char kind[16], access[16];
        long holder = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        // %x reads major and minor as hexadecimal, as the table writes them (08:01), and %*d and
        // %*s pass over the line's number and mode; a waiter's line matches fewer than 6.
        if (sscanf(line, "%*d: %15s %*s %15s %ld %x:%x:%llu", kind, access, &holder, &major, &minor,
                   &inode) != 6)
            continue; // a waiter's line
        if (major != major(dev) || minor != minor(dev) || inode != (unsigned long long)ino ||
            (skip && holder == skip) ||
            (flock_write && (strcmp(kind, "FLOCK") != 0 || strcmp(access, "WRITE") != 0)))
            continue;
        found = true;
        *pid = holder > 0 ? holder : 0;
    }
    fclose(f);
    return found;
}
