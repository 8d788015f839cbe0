/*
 * Opens a serial port exclusively, saves its settings and timeouts, then sets it raw 8N1 without
 * flow control and with unlimited timeouts. Each later operation is one Win32 call, or a short
 * loop of them, whose result is mapped to an FT_STATUS. com_close puts the saved settings back and
 * closes the handle once, however many times it is called.
 */
#include "adapter_com.h"

#include "report.h"
#include "text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

// saved_dcb and saved_timeouts hold the port's settings from before com_open changed them;
// com_close restores them.
struct ComPort {
    HANDLE h;
    DCB saved_dcb;
    COMMTIMEOUTS saved_timeouts;
};

static void explain_failure(const char *what, const char *name, DWORD err)
{
    report(name, "%s: %s%s", what, windows_error_text(err).c_str(),
           err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION
               ? " (another program is using the port)"
               : "");
}

// "0" in either direction waits without limit.
static BOOL apply_timeouts(ComPort *p, DWORD read_ms, DWORD write_ms)
{
    // Zeroing the interval and multiplier fields means a read ends only when count bytes have come
    // or read_ms has passed in total.
    COMMTIMEOUTS t = {};
    t.ReadTotalTimeoutConstant = read_ms;
    t.WriteTotalTimeoutConstant = write_ms;
    return SetCommTimeouts(p->h, &t);
}

FT_STATUS com_open(const char *name, ComPort **port)
{
    *port = nullptr;
    std::wstring path = utf8_to_wide(name);
    // The prefix is added only when absent: "COM5" becomes "\\.\COM5", and "\\.\COM12" is kept as
    // it is. Win32 needs the prefix for COM10 and above.
    if (path.rfind(L"\\\\.\\", 0) != 0)
        path = L"\\\\.\\" + path;

    // No sharing: a second program cannot open the port while we hold it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        explain_failure("cannot open", name, err);
        // Only a missing name maps to FT_DEVICE_NOT_FOUND; every other failure, such as a port in
        // use, maps to FT_DEVICE_NOT_OPENED.
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? FT_DEVICE_NOT_FOUND
                                                                          : FT_DEVICE_NOT_OPENED;
    }
    ComPort *p = new ComPort{};
    p->h = h;
    // GetCommState needs DCBlength set first. It fails on a handle that is not a serial device.
    p->saved_dcb.DCBlength = sizeof p->saved_dcb;
    if (!GetCommState(h, &p->saved_dcb) || !GetCommTimeouts(h, &p->saved_timeouts)) {
        explain_failure("not a serial port", name, GetLastError());
        CloseHandle(h);
        delete p;
        return FT_DEVICE_NOT_OPENED;
    }

    // The settings are copied so that saved_dcb stays untouched for the restore. The baud rate is
    // kept from the port's settings.
    DCB dcb = p->saved_dcb;
    dcb.fBinary = TRUE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    // With fAbortOnError off, a line error does not make later reads and writes fail until
    // ClearCommError is called.
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(h, &dcb) || !apply_timeouts(p, 0, 0)) {
        explain_failure("cannot set up the port", name, GetLastError());
        // SetCommState may have succeeded before the timeouts failed, so the saved state is put
        // back before closing.
        SetCommState(h, &p->saved_dcb);
        CloseHandle(h);
        delete p;
        return FT_DEVICE_NOT_OPENED;
    }
    *port = p;
    return FT_OK;
}

FT_STATUS com_reset(ComPort *p)
{
    DWORD errors;
    COMSTAT stat;
    if (!PurgeComm(p->h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR) ||
        !ClearCommError(p->h, &errors, &stat))
        return FT_IO_ERROR;
    return FT_OK;
}

FT_STATUS com_set_timeouts(ComPort *p, DWORD read_ms, DWORD write_ms)
{
    return apply_timeouts(p, read_ms, write_ms) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS com_purge(ComPort *p, DWORD mask)
{
    DWORD flags = 0;
    if (mask & FT_PURGE_RX)
        flags |= PURGE_RXABORT | PURGE_RXCLEAR;
    if (mask & FT_PURGE_TX)
        flags |= PURGE_TXABORT | PURGE_TXCLEAR;
    // A mask with neither bit set makes no call and returns FT_OK.
    return !flags || PurgeComm(p->h, flags) ? FT_OK : FT_IO_ERROR;
}

FT_STATUS com_set_transfer_sizes(ComPort *p, DWORD in_size, DWORD out_size)
{
    // A size of 0 leaves the driver's own choice.
    if (!SetupComm(p->h, in_size ? in_size : 4096, out_size ? out_size : 4096))
        return FT_IO_ERROR;
    return FT_OK;
}

// Returns once count bytes have come or the read timeout has passed. After a
// read that brought nothing it asks the port for its state: a port that has
// gone (unplugged, or the other end hung up) fails that, where a read may
// only see nothing arrive.
static FT_STATUS read_block(ComPort *p, unsigned char *buf, DWORD count, DWORD *got)
{
    DWORD n = 0, errors;
    COMSTAT stat;
    FT_STATUS result = FT_OK;
    if (!ReadFile(p->h, buf, count, &n, nullptr) ||
        (n == 0 && !ClearCommError(p->h, &errors, &stat)))
        result = FT_IO_ERROR;
    // got receives the byte count even when the result is FT_IO_ERROR.
    if (got)
        *got = n;
    return result;
}

// Writes until all has gone or the write timeout (0: no limit) has passed.
static FT_STATUS write_all(ComPort *p, const unsigned char *buf, DWORD count, DWORD *put)
{
    DWORD done = 0;
    FT_STATUS result = FT_OK;
    while (done < count) {
        DWORD n = 0;
        if (!WriteFile(p->h, buf + done, count - done, &n, nullptr)) {
            result = FT_IO_ERROR;
            break;
        }
        // A zero-byte write ends the loop rather than spinning. The result stays FT_OK, and the
        // caller finds the short write by comparing *put with count.
        if (n == 0)
            break; // timed out: a short write
        done += n;
    }
    if (put)
        *put = done;
    return result;
}

FT_STATUS com_read(ComPort *p, void *buf, DWORD count, DWORD *got)
{
    return read_block(p, (unsigned char *)buf, count, got);
}

FT_STATUS com_write(ComPort *p, const void *buf, DWORD count, DWORD *put)
{
    return write_all(p, (const unsigned char *)buf, count, put);
}

FT_STATUS com_close(ComPort *p)
{
    // The atomic swap lets only the first of two racing or repeated closes get the real handle.
    // The others return FT_INVALID_HANDLE.
    HANDLE h = (HANDLE)InterlockedExchangePointer(&p->h, INVALID_HANDLE_VALUE);
    if (h == INVALID_HANDLE_VALUE)
        return FT_INVALID_HANDLE;
    // The settings are restored before CloseHandle because both calls need the open handle.
    SetCommTimeouts(h, &p->saved_timeouts);
    SetCommState(h, &p->saved_dcb);
    CloseHandle(h);
    return FT_OK;
}
