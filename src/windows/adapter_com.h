// The adapter as a COM port through the Win32 serial API: for an adapter
// without the vendor's library (its virtual COM port driver), and for tests.
// The operations behave as the adapter library's of the same names.
#pragma once

#include "adapter.h"

struct ComPort;

// Opens "COM5" or "\\.\COM12" exclusively, raw 8N1 without flow control.
// Why it failed is told on standard error.
FT_STATUS com_open(const char *name, ComPort **port);
FT_STATUS com_reset(ComPort *port);
FT_STATUS com_set_timeouts(ComPort *port, DWORD read_ms, DWORD write_ms);
FT_STATUS com_purge(ComPort *port, DWORD mask);
FT_STATUS com_set_transfer_sizes(ComPort *port, DWORD in_size, DWORD out_size);
FT_STATUS com_read(ComPort *port, void *buf, DWORD count, DWORD *got);
FT_STATUS com_write(ComPort *port, const void *buf, DWORD count, DWORD *put);
// Puts the port's settings back and closes it. Safe from a console control
// handler; the ComPort is not freed there, only its handle closed.
FT_STATUS com_close(ComPort *port);
