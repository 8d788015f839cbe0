#include "remote.h"

#include "device.h"
#include "dumplog.h"
#include "output.h"
#include "platform.h"

#include <cstdio>
#include <cstdlib>

int sendCmd2USB(int cmd)
{
    unsigned char byte = (unsigned char)(cmd & 0xFF);
    uint32_t written;
    return ulvo_writebyte(&byte, 1, &written);
}

int waitForResponse(const unsigned char *accepted, int n)
{
    ulvo_settimeouts(0, 0);
    unsigned char reply = 0;
    uint32_t got;
    ulvo_readbyte(&reply, 1, &got);
    for (int i = 0; i < n; i++)
        if (accepted[i] == reply)
            return reply;
    return 0;
}

int waitForData(unsigned char *buf, uint32_t count, uint32_t *done)
{
    ulvo_settimeouts(10000, 10000);
    return ulvo_readbyte(buf, count, done);
}

uint32_t readbelong(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Sends the 0xF0 for the payload just saved. Once it has gone out the payload
// stays in the file for good (returns true); if it cannot be sent, the payload
// comes back off the file (returns false). A fatal signal waits until that is
// settled: a payload whose 0xF0 reached the remote unit must not be cut off.
static bool acknowledge_saved(void)
{
    plat_hold_signals(1);
    bool sent = sendCmd2USB(REPLY_OK) == XFER_COMPLETE;
    if (sent)
        output_keep_payload();
    else
        output_cut_payload();
    plat_hold_signals(0);
    return sent;
}

// The remote unit sends a rejected frame again once it has the answer.
static void reject_frame(void)
{
    dumplog_resent();
    ulvo_flush();
    sendCmd2USB(REPLY_RETRY);
    plat_sleep_ms(1000);
}

bool waitForDumpData(void)
{
    printf(">> Dumping data!\n");
    unsigned char *buf = (unsigned char *)calloc(1, FRAME_SIZE);
    if (!buf) {
        printf(">> Allocation error!\n");
        return 0;
    }
    uint64_t total = 0;
    bool ended = false;
    dumplog_begin();

    // Every frame looked at below was read whole, so the buffer needs no
    // clearing between frames.
    for (;;) {
        uint32_t got;
        if (waitForData(buf, FRAME_SIZE, &got) != XFER_COMPLETE)
            break;
        uint32_t len = readbelong(buf);
        if (len == 0) {
            ended = true;
            break;
        }
        if (len > FRAME_PAYLOAD_MAX) {
            printf(">> Length Error: DVD-Bytes -> %u, more than a frame holds!\n", len);
            reject_frame();
        } else if (buf[4] != buf[FRAME_HEADER] || buf[5] != buf[FRAME_HEADER - 1 + len]) {
            printf(">> Checkbyte Error: Byte[4] -> 0x%x -> 0x%x;  Byte[5] -> 0x%x -> 0x%x; "
                   "DVD-Bytes -> %d!\n",
                   buf[4], buf[FRAME_HEADER], buf[5], buf[FRAME_HEADER - 1 + len], (int)len);
            reject_frame();
        } else if (!saveToFile(buf + FRAME_HEADER, len)) {
            reject_frame();
        } else if (!acknowledge_saved()) {
            // Not acknowledged, so not kept: the remote unit does not count it either.
        } else {
            total += len;
            printf(">> MB received: %d!\n", (int)(uint32_t)(total >> 20));
            // Fingerprinted while the remote unit already sends the next frame.
            dumplog_saved(buf + FRAME_HEADER, len);
        }
    }

    // Synced once per dump, not per frame: the image, then (in the record) the record.
    int sync_error = output_close();
    free(buf);
    if (!ended)
        printf("Error: Dump incomplete, no end frame came: %llu bytes saved\n",
               (unsigned long long)total);
    printf("\n>> Dumping done!\n");
    dumplog_end(ended, sync_error);
    return ended;
}
