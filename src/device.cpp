#include "device.h"

#include "menu.h"
#include "platform.h"

#include <cstdio>

static const char SERIAL_NUMBER[] = "DODORAR0";

FT_HANDLE fthandle = nullptr;
FT_STATUS status = FT_OK;

static void setup_failed(const char *format)
{
    printf(format, (int)status);
    status = FT_Close(fthandle);
    fthandle = nullptr;
    plat_exit(EXIT_FAILED);
}

void ulvo_opendevice(void)
{
    status = FT_OpenEx((void *)SERIAL_NUMBER, FT_OPEN_BY_SERIAL_NUMBER, &fthandle);
    if (status != FT_OK) {
        printf("Error: Couldn't connect to USB Ulvo. Please check Installation\n");
        fthandle = nullptr;
        plat_exit(EXIT_FAILED);
    }

    status = FT_ResetDevice(fthandle);
    if (status != FT_OK)
        setup_failed("Error: Couldnt Reset Device %d\n");
    status = FT_SetTimeouts(fthandle, 1000, 1000);
    if (status != FT_OK)
        setup_failed("Error: Timeouts failed to set %d\n");
    status = FT_Purge(fthandle, FT_PURGE_RX);
    if (status != FT_OK)
        setup_failed("Error: Problem clearing buffers %d\n");
    status = FT_Purge(fthandle, FT_PURGE_TX);
    if (status != FT_OK)
        setup_failed("Error: Problem clearing buffers %d\n");
    status = FT_SetUSBParameters(fthandle, 65536, 0);
    if (status != FT_OK)
        setup_failed("Error: Couldnt Set USB Parameters %d\n");
    plat_sleep_ms(150);
}

void ulvo_flush(void)
{
    if (!fthandle)
        return;
    FT_Purge(fthandle, FT_PURGE_RX);
    FT_Purge(fthandle, FT_PURGE_TX);
}

static int transfer_failed(const char *message)
{
    printf("%s", message);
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
}

void ulvo_close(void)
{
    if (!fthandle)
        return;
    FT_Close(fthandle);
    fthandle = nullptr;
}
