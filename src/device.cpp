#include "device.h"

#include "adapter_list.h"
#include "interrupts.h"
#include "exit_status.h"
#include "message.h"
#include "platform.h"
#include "progress.h"
#include "report.h"

#include <cstdio>
#include <string>

static const char SERIAL_NUMBER[] = "DODORAR0";

FT_HANDLE fthandle = nullptr;
FT_STATUS status = FT_OK;
const char *c_Port = nullptr;

// The timeouts last given to the adapter, so that a wait sets them only when
// they change.
static uint32_t read_timeout_ms, write_timeout_ms;

void adapter_describe(const AdapterInfo *adapter, char *out, size_t outlen)
{
    // One this user may not open is listed all the same: hidden, it would
    // look unplugged, where permission is what is missing.
    char held[80];
    snprintf(held, sizeof held, "%s%s%s%s%s", adapter->refused ? "no permission" : "",
             adapter->refused && adapter->held ? ", " : "",
             adapter->held      ? "held"
             : adapter->refused ? ""
                                : "free",
             adapter->held && adapter->holder[0] ? " by " : "",
             adapter->held ? adapter->holder : "");
    // Where the system gives no USB path (Windows), the port is all there is.
    snprintf(out, outlen, "%s%s%s%s%s  %s", adapter->port, adapter->usb_path[0] ? "  USB " : "",
             adapter->usb_path, adapter->com[0] ? "  " : "", adapter->com, held);
}

// Hands each adapter of list (n of them, of which up to ADAPTERS_MAX are
// described) to put as a line.
static void describe_adapters(void (*put)(const char *line), const AdapterInfo *list, int n)
{
    char line[256];
    for (int i = 0; i < n && i < ADAPTERS_MAX; i++) {
        adapter_describe(&list[i], line, sizeof line);
        put(line);
    }
    if (n > ADAPTERS_MAX) {
        snprintf(line, sizeof line, "and %d more", n - ADAPTERS_MAX);
        put(line);
    }
}

static void print_line(const char *line)
{
    message("%s\n", line);
}

int ulvo_listdevices(void)
{
    AdapterInfo list[ADAPTERS_MAX];
    int n = adapter_list(SERIAL_NUMBER, list, ADAPTERS_MAX);
    if (n == 0)
        report_note("no adapter with serial number %s is attached", SERIAL_NUMBER);
    if (n <= 0)
        return 0;
    describe_adapters(print_line, list, n);
    // How to get permission, once, for the first that lacks it.
    for (int i = 0; i < n && i < ADAPTERS_MAX; i++)
        if (list[i].refused) {
            adapter_explain_refusal(list[i].port);
            break;
        }
    return n;
}

// Without a chosen port: whether the adapter can be opened by its serial
// number, that is unless several are attached. Then they are all listed, as
// a user needs them to choose one; guessing could append one console's disc
// to another console's image.
static bool one_adapter_or_none(void)
{
    AdapterInfo list[ADAPTERS_MAX];
    int n = adapter_list(SERIAL_NUMBER, list, ADAPTERS_MAX);
    if (n <= 1)
        return true; // none (or no way to list them): the open says why
    report_note("%d adapters are attached; choose one with --port PORT:", n);
    describe_adapters(report_list_line, list, n);
    return false;
}

static void setup_failed(const char *what)
{
    message("Error: %s %d\n", what, (int)status);
    status = FT_Close(fthandle);
    fthandle = nullptr;
    plat_exit(EXIT_FAILED);
}

void ulvo_opendevice(void)
{
    if (c_Port)
        status = FT_OpenEx((void *)c_Port, OPEN_BY_PORT_NAME, &fthandle);
    else if (one_adapter_or_none())
        status = FT_OpenEx((void *)SERIAL_NUMBER, FT_OPEN_BY_SERIAL_NUMBER, &fthandle);
    else
        status = FT_DEVICE_NOT_FOUND;
    if (status != FT_OK) {
        message("Error: Couldn't connect to USB Ulvo. Please check Installation\n");
        fthandle = nullptr;
        plat_exit(EXIT_FAILED);
    }

    status = FT_ResetDevice(fthandle);
    if (status != FT_OK)
        setup_failed("Couldnt Reset Device");
    status = FT_SetTimeouts(fthandle, 1000, 1000);
    if (status != FT_OK)
        setup_failed("Timeouts failed to set");
    read_timeout_ms = write_timeout_ms = 1000;
    status = FT_Purge(fthandle, FT_PURGE_RX);
    if (status != FT_OK)
        setup_failed("Problem clearing buffers");
    status = FT_Purge(fthandle, FT_PURGE_TX);
    if (status != FT_OK)
        setup_failed("Problem clearing buffers");
    status = FT_SetUSBParameters(fthandle, 65536, 0);
    if (status != FT_OK)
        setup_failed("Couldnt Set USB Parameters");
    plat_sleep_ms(150);
}

void ulvo_flush(void)
{
    if (!fthandle)
        return;
    FT_Purge(fthandle, FT_PURGE_RX);
    FT_Purge(fthandle, FT_PURGE_TX);
}

static int transfer_failed(const char *text)
{
    message_text(text);
    if (fthandle) {
        status = FT_Close(fthandle);
        fthandle = nullptr;
    }
    return XFER_FAILED;
}

int ulvo_readbyte(unsigned char *buf, uint32_t count, uint32_t *done)
{
    *done = 0;
    if (!fthandle)
        return transfer_failed("Error: Read Error. Closing\n");
    DWORD got = 0;
    status = FT_Read(fthandle, buf, count, &got);
    *done = got;
    if (status != FT_OK)
        return transfer_failed("Error: Read Error. Closing\n");
    return got == count ? XFER_COMPLETE : XFER_SHORT;
}

int ulvo_writebyte(unsigned char *buf, uint32_t count, uint32_t *done)
{
    *done = 0;
    if (!fthandle)
        return transfer_failed("Error: Write Error. Closing.\n");
    DWORD put = 0;
    status = FT_Write(fthandle, buf, count, &put);
    *done = put;
    if (status != FT_OK)
        return transfer_failed("Error: Write Error. Closing.\n");
    return put == count ? XFER_COMPLETE : XFER_SHORT;
}

void ulvo_settimeouts(uint32_t read_ms, uint32_t write_ms)
{
    if (fthandle)
        FT_SetTimeouts(fthandle, read_ms, write_ms);
    read_timeout_ms = read_ms;
    write_timeout_ms = write_ms;
}

ReadResult ulvo_readwait(unsigned char *buf, uint32_t count, uint32_t limit_ms, uint32_t *done)
{
    *done = 0;
    uint32_t slice = limit_ms && limit_ms < WAIT_SLICE_MS ? limit_ms : (uint32_t)WAIT_SLICE_MS;
    if (slice != read_timeout_ms)
        ulvo_settimeouts(slice, write_timeout_ms);
    unsigned resumes = interrupts_resumes();
    uint64_t deadline = plat_now_ms() + limit_ms;
    for (;;) {
        uint32_t got = 0;
        int result = ulvo_readbyte(buf + *done, count - *done, &got);
        *done += got;
        if (result == XFER_COMPLETE)
            return READ_COMPLETE;
        if (result == XFER_FAILED)
            return READ_FAILED;
        if (plat_stop_requested())
            return READ_STOPPED;
        if (interrupts_resumes() != resumes) {
            resumes = interrupts_resumes();
            deadline = plat_now_ms() + limit_ms;
            continue;
        }
        // Past the deadline, bytes that still come are a slow frame, not silence.
        if (limit_ms && got == 0 && plat_now_ms() >= deadline)
            return READ_SHORT;
    }
}

void ulvo_close(void)
{
    if (!fthandle)
        return;
    FT_Close(fthandle);
    fthandle = nullptr;
}
