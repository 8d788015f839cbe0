// The adapter library on Linux: an FTDI adapter driven through the kernel's
// serial driver (/dev/ttyUSBn), found by its USB serial number.
#include "adapter.h"
#include "adapter_list.h"
#include "cleanup.h"
#include "platform.h"
#include "report.h"
#include "usb_lookup.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace {

const unsigned PORT_MAGIC = 0x7472776cu;

struct Port {
    unsigned magic;
    int fd;
    char path[PATH_MAX];
    char usb_path[64]; // empty for a port that is no USB adapter
    struct termios saved;
    struct serial_struct saved_serial;
    bool low_latency_set; // saved_serial holds the flags to put back
    DWORD read_timeout_ms, write_timeout_ms;
    DWORD in_transfer_size, out_transfer_size;
};

// Handles point into this table, so that a closed or foreign handle is
// recognised without touching freed memory.
enum { MAX_PORTS = 4 };
Port ports[MAX_PORTS];

Port *port_of(FT_HANDLE h)
{
    for (Port &p : ports)
        if (h == &p && p.magic == PORT_MAGIC)
            return &p;
    return nullptr;
}

Port *unused_port()
{
    for (Port &p : ports)
        if (p.magic != PORT_MAGIC)
            return &p;
    return nullptr;
}

// Milliseconds left until deadline for poll(); -1 waits without limit.
int poll_timeout(long long deadline)
{
    if (deadline < 0)
        return -1;
    long long left = deadline - (long long)plat_now_ms();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

void restore_settings(Port *p)
{
    if (p->low_latency_set)
        ioctl(p->fd, TIOCSSERIAL, &p->saved_serial);
    tcsetattr(p->fd, TCSANOW, &p->saved);
    ioctl(p->fd, TIOCNXCL);
}

// However the process ends, open ports get their settings back.
void restore_open_ports(void)
{
    for (Port &p : ports)
        if (p.magic == PORT_MAGIC)
            restore_settings(&p);
}

int set_raw(Port *p)
{
    struct termios t = p->saved;
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With at least one byte asked for, a nonblocking read that finds nothing
    // fails with EAGAIN, so that a read of 0 bytes can only mean a hang-up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(p->fd, TCSANOW, &t);
}

// The FTDI driver holds back a partly filled packet until its latency timer
// runs out (16 ms by default); asking for low latency makes that 1 ms.
void ask_low_latency(Port *p)
{
    struct serial_struct ss;
    if (ioctl(p->fd, TIOCGSERIAL, &ss) != 0) {
        // A port without serial settings at all (a pseudo-terminal) has no
        // latency timer to shorten; anything else is worth a word.
        if (errno != ENOTTY && errno != EINVAL)
            report(p->path, "low latency not available: %s", strerror(errno));
        return;
    }
    if (ss.flags & ASYNC_LOW_LATENCY)
        return;
    p->saved_serial = ss;
    p->low_latency_set = true; // before the change, so that a signal puts it back
    ss.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(p->fd, TIOCSSERIAL, &ss) != 0) {
        p->low_latency_set = false;
        report(p->path, "low latency refused: %s", strerror(errno));
    }
}

void explain_open_failure(const char *path, int err)
{
    if (err == EACCES || err == EPERM) {
        adapter_explain_refusal(path);
        return;
    }
    const char *hint =
        err == EBUSY || err == EWOULDBLOCK ? " (another program is using the port)" : "";
    report(path, "%s%s", strerror(err), hint);
}

// The port's file, from what FT_OpenEx was given: a path as it is, a USB
// path through sysfs, a serial number when exactly one adapter has it.
FT_STATUS port_file(const char *arg, DWORD Flags, char *path, size_t size)
{
    if (Flags == OPEN_BY_PORT_NAME) {
        // A USB path names the socket the adapter is plugged into.
        if (!usb_is_path(arg)) {
            snprintf(path, size, "%s", arg);
            return FT_OK;
        }
        if (usb_port_at_path(USB_SYSTEM_ROOTS.sysfs, arg, path, size))
            return FT_OK;
        report(arg, "no USB serial adapter is plugged in there (trawler --list shows "
                    "where the adapters are)");
        return FT_DEVICE_NOT_FOUND;
    }
    if (Flags != FT_OPEN_BY_SERIAL_NUMBER)
        return FT_INVALID_PARAMETER;
    int found = usb_find_port(USB_SYSTEM_ROOTS.sysfs, arg, path, size);
    if (found == 0) {
        report_note("no USB serial adapter with serial number %s is attached "
                    "(give --port to use another port)",
                    arg);
        return FT_DEVICE_NOT_FOUND;
    }
    if (found > 1) {
        // They all have this serial number: which one is meant, only the user knows.
        report(arg,
               "%d adapters have this serial number; choose one with --port "
               "(trawler --list shows them)",
               found);
        return FT_DEVICE_NOT_FOUND;
    }
    return FT_OK;
}

// Opens path for this process alone: the file, then the lock that a second
// trawler (or another program that asks) finds taken.
FT_STATUS open_locked(const char *path, int *fd)
{
    *fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (*fd < 0) {
        int err = errno;
        explain_open_failure(path, err);
        return err == ENOENT || err == ENXIO || err == ENODEV ? FT_DEVICE_NOT_FOUND
                                                              : FT_DEVICE_NOT_OPENED;
    }
    if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        explain_open_failure(path, errno);
        close(*fd);
        *fd = -1;
        return FT_DEVICE_NOT_OPENED;
    }
    return FT_OK;
}

// Takes the open port fd into p and sets it up: its USB path, its settings
// saved, then raw and exclusive, with low latency. On failure fd is closed
// and p is free again.
FT_STATUS set_up(Port *p, int fd, const char *path)
{
    *p = Port{};
    p->fd = fd;
    snprintf(p->path, sizeof p->path, "%s", path);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) ||
        !usb_path_of_device(USB_SYSTEM_ROOTS.sysfs, major(st.st_rdev), minor(st.st_rdev),
                            p->usb_path, sizeof p->usb_path))
        p->usb_path[0] = '\0';
    p->in_transfer_size = 4096;
    p->out_transfer_size = 4096;

    if (!isatty(fd) || tcgetattr(fd, &p->saved) != 0) {
        report(path, "not a serial port");
        close(fd);
        return FT_DEVICE_NOT_OPENED;
    }
    // From the first change on, however the process ends, the settings come back.
    cleanup_register(restore_open_ports);
    p->magic = PORT_MAGIC;
    if (ioctl(fd, TIOCEXCL) != 0 || set_raw(p) != 0) {
        report(path, "cannot set up the port: %s", strerror(errno));
        restore_settings(p);
        p->magic = 0;
        close(fd);
        return FT_DEVICE_NOT_OPENED;
    }
    ask_low_latency(p);
    return FT_OK;
}

} // namespace

FT_STATUS FT_OpenEx(void *pArg, DWORD Flags, FT_HANDLE *pHandle)
{
    if (!pHandle)
        return FT_INVALID_PARAMETER;
    *pHandle = nullptr;
    if (!pArg)
        return FT_INVALID_PARAMETER;

    char path[PATH_MAX];
    FT_STATUS st = port_file((const char *)pArg, Flags, path, sizeof path);
    if (st != FT_OK)
        return st;
    int fd;
    st = open_locked(path, &fd);
    if (st != FT_OK)
        return st;
    Port *p = unused_port();
    if (!p) {
        close(fd);
        return FT_OTHER_ERROR;
    }
    st = set_up(p, fd, path);
    if (st != FT_OK)
        return st;
    report_note("using port %s", path);
    *pHandle = p;
    return FT_OK;
}

FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle)
{
    Port *p = port_of(ftHandle);
    if (!p)
        return FT_INVALID_HANDLE;
    if (tcflush(p->fd, TCIOFLUSH) != 0 || set_raw(p) != 0)
        return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout)
{
    Port *p = port_of(ftHandle);
    if (!p)
        return FT_INVALID_HANDLE;
    p->read_timeout_ms = ReadTimeout;
    p->write_timeout_ms = WriteTimeout;
    return FT_OK;
}

FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD Mask)
{
    Port *p = port_of(ftHandle);
    if (!p)
        return FT_INVALID_HANDLE;
    if ((Mask & FT_PURGE_RX) && tcflush(p->fd, TCIFLUSH) != 0)
        return FT_IO_ERROR;
    if ((Mask & FT_PURGE_TX) && tcflush(p->fd, TCOFLUSH) != 0)
        return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, DWORD InTransferSize, DWORD OutTransferSize)
{
    Port *p = port_of(ftHandle);
    if (!p)
        return FT_INVALID_HANDLE;
    // The kernel driver sizes its own transfers; the sizes are only kept.
    p->in_transfer_size = InTransferSize;
    p->out_transfer_size = OutTransferSize;
    return FT_OK;
}

// Moves count bytes through fd in the direction given by events, until all
// have moved or timeout_ms (0: no limit) has passed.
static FT_STATUS transfer(Port *p, unsigned char *buf, DWORD count, DWORD *moved, short events,
                          DWORD timeout_ms)
{
    long long deadline = timeout_ms ? (long long)plat_now_ms() + timeout_ms : -1;
    DWORD done = 0;
    FT_STATUS result = FT_OK;
    while (done < count) {
        ssize_t n = events == POLLIN ? read(p->fd, buf + done, count - done)
                                     : write(p->fd, buf + done, count - done);
        if (n > 0) {
            done += (DWORD)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            result = FT_IO_ERROR; // hung up, unplugged, or failing
            break;
        }
        int wait = poll_timeout(deadline);
        if (wait == 0)
            break; // timed out: a short transfer
        struct pollfd pfd = {p->fd, events, 0};
        int r = poll(&pfd, 1, wait);
        if (r < 0 && errno != EINTR) {
            result = FT_IO_ERROR;
            break;
        }
        if (r > 0 && !(pfd.revents & events) && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            result = FT_IO_ERROR;
            break;
        }
    }
    if (moved)
        *moved = done;
    return result;
}

FT_STATUS FT_Read(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToRead, DWORD *lpBytesReturned)
{
    Port *p = port_of(ftHandle);
    if (!p)
        return FT_INVALID_HANDLE;
    return transfer(p, (unsigned char *)lpBuffer, BytesToRead, lpBytesReturned, POLLIN,
                    p->read_timeout_ms);
}

FT_STATUS FT_Write(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToWrite, DWORD *lpBytesWritten)
{
    Port *p = port_of(ftHandle);
    if (!p)
        return FT_INVALID_HANDLE;
    return transfer(p, (unsigned char *)lpBuffer, BytesToWrite, lpBytesWritten, POLLOUT,
                    p->write_timeout_ms);
}

void adapter_explain_refusal(const char *port)
{
    // The group is the node's own, read from it: distributions differ
    // (dialout, uucp, plugdev), and a rule may have given it another.
    struct stat st;
    if (stat(port, &st) != 0) {
        report(port, "permission to open the port was refused; install trawler's udev rule "
                     "(60-trawler.rules, see the README) and plug the adapter in again");
        return;
    }
    char group[64];
    struct group *g = getgrgid(st.st_gid);
    if (g)
        snprintf(group, sizeof group, "%s", g->gr_name);
    else
        snprintf(group, sizeof group, "%u", (unsigned)st.st_gid);
    // A group without read and write on the node, or root's, is no way in.
    if (st.st_gid == 0 || (st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        report(port,
               "permission to open the port was refused (owned by group '%s', mode %04o); "
               "install trawler's udev rule (60-trawler.rules, see the README) and plug the "
               "adapter in again",
               group, (unsigned)(st.st_mode & 07777));
        return;
    }
    report(port,
           "permission to open the port was refused; it belongs to group '%s'. Either join "
           "that group (sudo usermod -aG %s $USER, then log out and in again) or install "
           "trawler's udev rule (60-trawler.rules, see the README) and plug the adapter in again",
           group, group);
}

const char *ftdi_port_path(FT_HANDLE ftHandle)
{
    Port *p = port_of(ftHandle);
    return p ? p->path : nullptr;
}

const char *adapter_usb_path(FT_HANDLE ftHandle)
{
    Port *p = port_of(ftHandle);
    return p && p->usb_path[0] ? p->usb_path : nullptr;
}

FT_STATUS FT_Close(FT_HANDLE ftHandle)
{
    Port *p = port_of(ftHandle);
    if (!p)
        return FT_INVALID_HANDLE;
    restore_settings(p); // before the port is forgotten, so that a signal still finds it
    p->magic = 0;
    close(p->fd); // also releases the lock
    return FT_OK;
}
