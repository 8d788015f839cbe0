#include "usb_lookup.h"

#include "locks_table.h"
#include "report.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const UsbRoots USB_SYSTEM_ROOTS = {"/sys", "/dev", "/proc/locks"};

namespace {

// First line of a small sysfs file, without its line break; 0 if unreadable.
int read_line(const char *path, char *out, size_t outlen)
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

bool fits(int printed, size_t size)
{
    return printed >= 0 && (size_t)printed < size;
}

// One USB serial port as sysfs shows it.
struct UsbTty {
    char name[32]; // ttyUSBn
    long number;   // n
    long interface;
    char usb_path[64]; // the USB device's name in sysfs, such as 1-2.3
    bool has_serial;
    char serial[128];
};

// Fills t from <class_dir>/<name>: the port's device is an interface's child,
// the interface a child of the USB device. Whether it is a USB port.
bool read_tty(const char *class_dir, const char *name, UsbTty *t)
{
    if (strncmp(name, "ttyUSB", 6) != 0 || !isdigit((unsigned char)name[6]) ||
        !fits(snprintf(t->name, sizeof t->name, "%s", name), sizeof t->name))
        return false;
    t->number = strtol(name + 6, nullptr, 10);

    char path[PATH_MAX], text[256];
    t->interface = 0;
    if (fits(snprintf(path, sizeof path, "%s/%s/device/../bInterfaceNumber", class_dir, name),
             sizeof path) &&
        read_line(path, text, sizeof text))
        t->interface = strtol(text, nullptr, 16);

    t->has_serial = fits(snprintf(path, sizeof path, "%s/%s/device/../../serial", class_dir, name),
                         sizeof path) &&
                    read_line(path, t->serial, sizeof t->serial);

    t->usb_path[0] = '\0';
    char device[PATH_MAX];
    if (fits(snprintf(path, sizeof path, "%s/%s/device/../..", class_dir, name), sizeof path) &&
        realpath(path, device)) {
        const char *base = strrchr(device, '/');
        base = base ? base + 1 : device;
        if (usb_is_path(base) &&
            !fits(snprintf(t->usb_path, sizeof t->usb_path, "%s", base), sizeof t->usb_path))
            t->usb_path[0] = '\0'; // too long to be one
    }
    return true;
}

// Whether a is the better port of one USB device: the lowest interface,
// then the lowest number.
bool before(const UsbTty &a, const UsbTty &b)
{
    return a.interface != b.interface ? a.interface < b.interface : a.number < b.number;
}

// The ports that the lookup considers, one per USB device: those that pass
// keep (and without a known USB path, each port on its own). Returns how
// many were found, at most max, or -1 when the tty class cannot be read.
enum { MAX_TTYS = 64 };
int scan(const char *sysfs_root, bool (*keep)(const UsbTty &, const void *), const void *arg,
         UsbTty *found, int max)
{
    char dir[PATH_MAX];
    if (!fits(snprintf(dir, sizeof dir, "%s/class/tty", sysfs_root), sizeof dir))
        return -1;
    DIR *d = opendir(dir);
    if (!d)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        UsbTty t;
        if (!read_tty(dir, e->d_name, &t) || !keep(t, arg))
            continue;
        int same = -1;
        for (int i = 0; i < n && t.usb_path[0]; i++)
            if (strcmp(found[i].usb_path, t.usb_path) == 0)
                same = i;
        if (same >= 0) {
            if (before(t, found[same]))
                found[same] = t;
        } else if (n < max) {
            found[n++] = t;
        }
    }
    closedir(d);
    // In the order of the port numbers, which is the order they came in.
    qsort(found, (size_t)n, sizeof *found, [](const void *a, const void *b) {
        long x = ((const UsbTty *)a)->number, y = ((const UsbTty *)b)->number;
        return x < y ? -1 : x > y ? 1 : 0;
    });
    return n;
}

bool has_serial(const UsbTty &t, const void *serial)
{
    return t.has_serial && strcmp(t.serial, (const char *)serial) == 0;
}

bool at_path(const UsbTty &t, const void *usb_path)
{
    return strcmp(t.usb_path, (const char *)usb_path) == 0;
}

// Whether a lock on the file dev/name shows in the locks table, with the
// holder's process number in *pid (0 where the table gives none, as for a
// lock on an open file description).
bool held_by(const UsbRoots *roots, const char *name, long *pid)
{
    *pid = 0;
    char path[PATH_MAX];
    struct stat st;
    if (!fits(snprintf(path, sizeof path, "%s/%s", roots->dev, name), sizeof path) ||
        stat(path, &st) != 0)
        return false;
    return locks_table_find(roots->locks, st.st_dev, st.st_ino, false, 0, pid);
}

// Whether this process may not read and write the node dev/name (by its
// effective user and groups, as an open would be judged).
bool refused(const UsbRoots *roots, const char *name)
{
    char path[PATH_MAX];
    return fits(snprintf(path, sizeof path, "%s/%s", roots->dev, name), sizeof path) &&
           faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

} // namespace

bool usb_is_path(const char *text)
{
    // bus
    const char *p = text;
    if (!isdigit((unsigned char)*p))
        return false;
    while (isdigit((unsigned char)*p))
        p++;
    if (*p++ != '-')
        return false;
    // ports, joined by dots
    for (;;) {
        if (!isdigit((unsigned char)*p))
            return false;
        while (isdigit((unsigned char)*p))
            p++;
        if (*p == '\0')
            return true;
        if (*p++ != '.')
            return false;
    }
}

int usb_list_adapters(const UsbRoots *roots, const char *serial, AdapterInfo *list, int max)
{
    UsbTty found[MAX_TTYS];
    int n = scan(roots->sysfs, has_serial, serial, found, MAX_TTYS);
    for (int i = 0; i < n && i < max; i++) {
        AdapterInfo *a = &list[i];
        *a = AdapterInfo{};
        // Both fit: a port's name is short, and the paths are the same size.
        if (!fits(snprintf(a->port, sizeof a->port, "/dev/%s", found[i].name), sizeof a->port) ||
            !fits(snprintf(a->usb_path, sizeof a->usb_path, "%s", found[i].usb_path),
                  sizeof a->usb_path))
            continue;
        long pid = 0;
        a->held = held_by(roots, found[i].name, &pid);
        a->refused = refused(roots, found[i].name);
        if (a->held && pid > 0)
            snprintf(a->holder, sizeof a->holder, "process %ld", pid);
    }
    return n;
}

int usb_find_port(const char *sysfs_root, const char *serial, char *out, size_t outlen)
{
    UsbTty found[MAX_TTYS];
    int n = scan(sysfs_root, has_serial, serial, found, MAX_TTYS);
    if (n <= 0)
        return 0;
    if (n > 1)
        return n;
    return fits(snprintf(out, outlen, "/dev/%s", found[0].name), outlen);
}

bool usb_port_at_path(const char *sysfs_root, const char *usb_path, char *out, size_t outlen)
{
    UsbTty found[MAX_TTYS];
    if (!usb_is_path(usb_path) || scan(sysfs_root, at_path, usb_path, found, MAX_TTYS) != 1)
        return false;
    return fits(snprintf(out, outlen, "/dev/%s", found[0].name), outlen);
}

bool usb_path_of_device(const char *sysfs_root, unsigned major, unsigned minor, char *out,
                        size_t outlen)
{
    // <sysfs>/dev/char/M:N is the device's class entry, as class/tty/<name> is.
    char dir[PATH_MAX];
    if (!fits(snprintf(dir, sizeof dir, "%s/dev/char", sysfs_root), sizeof dir))
        return false;
    char name[32];
    snprintf(name, sizeof name, "%u:%u", major, minor);
    UsbTty t;
    // read_tty wants the port's name; the entry's own name is M:N.
    char link[PATH_MAX], target[PATH_MAX];
    if (!fits(snprintf(link, sizeof link, "%s/%s", dir, name), sizeof link) ||
        !realpath(link, target))
        return false;
    const char *base = strrchr(target, '/');
    base = base ? base + 1 : target;
    char class_dir[PATH_MAX];
    snprintf(class_dir, sizeof class_dir, "%.*s", (int)(base - target - 1), target);
    if (!read_tty(class_dir, base, &t) || !t.usb_path[0])
        return false;
    return fits(snprintf(out, outlen, "%s", t.usb_path), outlen);
}

int adapter_list(const char *serial, AdapterInfo *list, int max)
{
    int n = usb_list_adapters(&USB_SYSTEM_ROOTS, serial, list, max);
    if (n < 0)
        report("/sys/class/tty", "cannot list the serial ports");
    return n;
}
