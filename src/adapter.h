// The adapter library: the handful of FTDI adapter operations trawler uses,
// implemented on Linux over the kernel's FTDI serial driver (linux/ftdi_port.cpp),
// on Windows over the vendor's library loaded at run time or a COM port
// (windows/adapter_d2xx.cpp). Tests link a scripted stand-in with the same
// functions instead.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void *FT_HANDLE;
typedef uint32_t FT_STATUS;
#ifdef _WIN32
typedef unsigned long DWORD; // as Windows' own headers have it: 32 bits there
#else
typedef uint32_t DWORD;
#endif

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INVALID_PARAMETER = 6,
    FT_OTHER_ERROR = 18,
};

enum : DWORD { FT_OPEN_BY_SERIAL_NUMBER = 1, FT_OPEN_BY_LOCATION = 4 };
// trawler's own way to open, not the vendor's: pArg is a port as --port
// takes it (on Linux a device path or a USB path such as 1-2.3; on Windows
// a location as --list prints it, or COMn).
enum : DWORD { OPEN_BY_PORT_NAME = 0x100 };
enum : DWORD { FT_PURGE_RX = 1, FT_PURGE_TX = 2 };

// A library that implements these operations under their own shapes (a
// stand-in for the vendor's) takes only the types and codes above.
#ifndef TRAWLER_ADAPTER_TYPES_ONLY

// Opens the adapter named by pArg: a serial number with
// FT_OPEN_BY_SERIAL_NUMBER (refused when several adapters have it), a port
// with OPEN_BY_PORT_NAME. Why an open failed is told on standard error.
FT_STATUS FT_OpenEx(void *pArg, DWORD Flags, FT_HANDLE *pHandle);
// Resets the adapter for a fresh start. Over a serial port the bytes pending
// both ways are discarded, and the port is set raw again (Linux) or its error
// state cleared (a Windows COM port).
FT_STATUS FT_ResetDevice(FT_HANDLE ftHandle);
// Timeouts in milliseconds for later reads and writes; 0 waits without limit.
FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, DWORD ReadTimeout, DWORD WriteTimeout);
// Discards the bytes pending on the receive side (FT_PURGE_RX), the transmit
// side (FT_PURGE_TX), or both.
FT_STATUS FT_Purge(FT_HANDLE ftHandle, DWORD Mask);
// Transfer sizes in bytes for receiving and sending. The kernel's serial
// driver sizes its own transfers, so there they are only kept; a Windows COM
// port takes them as its driver's buffer sizes (0: 4096).
FT_STATUS FT_SetUSBParameters(FT_HANDLE ftHandle, DWORD InTransferSize, DWORD OutTransferSize);
// Returns once the whole count has moved or the timeout has passed; a timeout
// is FT_OK with a smaller count. A hang-up or I/O error is a nonzero status.
FT_STATUS FT_Read(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToRead, DWORD *lpBytesReturned);
// As FT_Read, the other way: a write timeout is FT_OK with a smaller count.
FT_STATUS FT_Write(FT_HANDLE ftHandle, void *lpBuffer, DWORD BytesToWrite, DWORD *lpBytesWritten);
// Puts back the settings that opening changed and closes the adapter; the
// handle is not to be used again.
FT_STATUS FT_Close(FT_HANDLE ftHandle);

// Not an adapter operation: the path of the serial device behind an open
// handle, for diagnostics and records; null for a handle that is not open.
const char *ftdi_port_path(FT_HANDLE ftHandle);

#endif
