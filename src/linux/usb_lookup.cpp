#include "usb_lookup.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>

// First line of a small sysfs file, without its line break; 0 if unreadable.
static int read_line(const char *path, char *out, size_t outlen)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    bool ok = fgets(out, (int)outlen, f) != nullptr;
    fclose(f);
    if (!ok)
        return 0;
    out[strcspn(out, "\r\n")] = '\0';
    return 1;
}

static bool fits(int printed, size_t size)
{
    return printed >= 0 && (size_t)printed < size;
}

int usb_find_port(const char *sysfs_root, const char *serial, char *out, size_t outlen)
{
    char dir[PATH_MAX];
    if (!fits(snprintf(dir, sizeof dir, "%s/class/tty", sysfs_root), sizeof dir))
        return 0;
    DIR *d = opendir(dir);
    if (!d)
        return 0;

    char best[NAME_MAX + 1] = "";
    long best_interface = LONG_MAX, best_number = LONG_MAX;
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "ttyUSB", 6) != 0)
            continue;
        char path[PATH_MAX], text[256];
        if (!fits(snprintf(path, sizeof path, "%s/%s/device/../../serial", dir, e->d_name),
                  sizeof path) ||
            !read_line(path, text, sizeof text) || strcmp(text, serial) != 0)
            continue;

        // A multi-port chip has one interface per port; the first is lowest.
        long interface = 0;
        if (fits(snprintf(path, sizeof path, "%s/%s/device/../bInterfaceNumber", dir, e->d_name),
                 sizeof path) &&
            read_line(path, text, sizeof text))
            interface = strtol(text, nullptr, 16);
        long number = strtol(e->d_name + 6, nullptr, 10);
        if (interface < best_interface || (interface == best_interface && number < best_number)) {
            best_interface = interface;
            best_number = number;
            snprintf(best, sizeof best, "%s", e->d_name);
        }
    }
    closedir(d);

    if (best[0] == '\0')
        return 0;
    return fits(snprintf(out, outlen, "/dev/%s", best), outlen);
}
