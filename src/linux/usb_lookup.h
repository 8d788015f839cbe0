// Finding the serial port of a USB adapter by its serial number in sysfs.
#pragma once

#include <cstddef>

// Looks through <sysfs_root>/class/tty/ttyUSB* for a port whose USB device
// reports the serial number `serial`; on a multi-port chip the lowest
// interface wins. Writes "/dev/ttyUSBn" into out and returns 1 when found,
// returns 0 when no port matches (or out is too small).
int usb_find_port(const char *sysfs_root, const char *serial, char *out, size_t outlen);
