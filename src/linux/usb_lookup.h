// Finding the serial ports of USB adapters in sysfs, by serial number or by
// where they are plugged in, and who holds them (/proc/locks).
#pragma once

#include "adapter_list.h"

#include <cstddef>

// Where the lookup reads: the sysfs root ("/sys"), the folder of the device
// nodes ("/dev") and the kernel's table of file locks ("/proc/locks").
// Tests give a small tree of their own.
struct UsbRoots {
    const char *sysfs;
    const char *dev;
    const char *locks;
};
extern const UsbRoots USB_SYSTEM_ROOTS;

// Lists the adapters whose USB device reports exactly the serial number
// `serial`, as adapter_list does: one entry per USB device (on a multi-port
// chip its lowest interface; the lowest port number where interfaces tie),
// in the order of their port numbers, with the port as "/dev/ttyUSBn", the
// USB path, whether a lock on dev/ttyUSBn shows in the locks table, and
// whether this process is refused read and write on dev/ttyUSBn.
// Returns how many there are (only max are filled), or -1 when
// <sysfs>/class/tty cannot be read.
int usb_list_adapters(const UsbRoots *roots, const char *serial, AdapterInfo *list, int max);

// The port of the one adapter with the serial number `serial`: writes
// "/dev/ttyUSBn" into out and returns 1. Returns 0 when none is attached
// (or out is too small), and how many there are, without writing out, when
// several are: the caller must not guess among them.
int usb_find_port(const char *sysfs_root, const char *serial, char *out, size_t outlen);

// Whether text has the form of a USB path: bus, a dash, then port numbers
// joined by dots ("1-2", "3-1.4.2").
bool usb_is_path(const char *text);

// The port of the USB device at usb_path (its lowest interface's): writes
// "/dev/ttyUSBn" into out and returns true; false when no USB serial port is there.
bool usb_port_at_path(const char *sysfs_root, const char *usb_path, char *out, size_t outlen);

// The USB path of the character device with the given major and minor
// numbers (an open port, whatever name it was opened by): writes it into out
// and returns true; false when it is no USB serial port.
bool usb_path_of_device(const char *sysfs_root, unsigned major, unsigned minor, char *out,
                        size_t outlen);
