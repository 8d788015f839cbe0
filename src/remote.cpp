#include "remote.h"

#include "device.h"
#include "dumplog.h"
#include "interrupts.h"
#include "message.h"
#include "output.h"
#include "platform.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>

enum {
    FRAME_TIMEOUT_MS = 10000, // a frame that takes longer ends the dump
    WRITE_TIMEOUT_MS = 10000,
    // The longest wait without a look at a request to stop or a pause.
    WAIT_SLICE_MS = 250,
    // A frame whose length field is below SMALL_FRAME may be a frame shifted
    // by stray bytes in front of it: it is taken only once SETTLE_MS, longer
    // than the adapter's latency timer (16 ms unless lowered), bring no
    // further byte. Full-size frames, nearly all of a dump, are not held up.
    SMALL_FRAME = 256,
    SETTLE_MS = 40,
    REJECT_PAUSE_MS = 1000,
};

static const unsigned char DUMP_REPLIES[2] = {REPLY_OK, REPLY_RETRY};

// The pauses of the process (Ctrl+Z, SIGSTOP) seen so far in this dump, and
// whether one came since the last whole frame.
static unsigned seen_resumes;
static bool paused_since_frame;

int sendCmd2USB(int cmd)
{
    unsigned char byte = (unsigned char)(cmd & 0xFF);
    uint32_t written;
    return ulvo_writebyte(&byte, 1, &written);
}

int waitForResponse(const unsigned char *accepted, int n)
{
    // Where a request to stop is the dump loop's to answer, the wait looks at
    // it between reads; elsewhere a request ends the process at once.
    bool sliced = interrupts_stop_deferred();
    ulvo_settimeouts(sliced ? WAIT_SLICE_MS : 0, 0);
    unsigned char reply = 0;
    uint32_t got = 0;
    while (ulvo_readbyte(&reply, 1, &got) == XFER_SHORT && sliced && !plat_stop_requested()) {
    }
    if (got == 0)
        return 0;
    for (int i = 0; i < n; i++)
        if (accepted[i] == reply)
            return reply;
    return 0;
}

int waitForData(unsigned char *buf, uint32_t count, uint32_t *done)
{
    ulvo_settimeouts(WAIT_SLICE_MS, WRITE_TIMEOUT_MS);
    *done = 0;
    uint64_t deadline = plat_now_ms() + FRAME_TIMEOUT_MS;
    for (;;) {
        if (plat_stop_requested())
            return DATA_STOPPED;
        uint32_t got = 0;
        int result = ulvo_readbyte(buf + *done, count - *done, &got);
        *done += got;
        if (result != XFER_SHORT)
            return result;
        // After a pause the remote unit gets its full time again: it may
        // have been waiting for us all along.
        unsigned resumes = interrupts_resumes();
        if (resumes != seen_resumes) {
            seen_resumes = resumes;
            paused_since_frame = true;
            deadline = plat_now_ms() + FRAME_TIMEOUT_MS;
            continue;
        }
        // Past the deadline, bytes that still come are a slow frame, not silence.
        if (got == 0 && plat_now_ms() >= deadline)
            return XFER_SHORT;
    }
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

// The remote unit sends a rejected frame again once it has the answer. The
// pause is cut short by a request to stop.
static void reject_frame(void)
{
    dumplog_resent();
    ulvo_flush();
    sendCmd2USB(REPLY_RETRY);
    for (int waited = 0; waited < REJECT_PAUSE_MS && !plat_stop_requested();
         waited += WAIT_SLICE_MS)
        plat_sleep_ms(WAIT_SLICE_MS);
}

// Whether a byte comes within SETTLE_MS of a frame: 1 when one did, 0 when
// none, -1 when the adapter failed.
static int byte_follows(void)
{
    ulvo_settimeouts(SETTLE_MS, WRITE_TIMEOUT_MS);
    unsigned char byte;
    uint32_t got = 0;
    int result = ulvo_readbyte(&byte, 1, &got);
    return result == XFER_FAILED ? -1 : got > 0;
}

static void checkbyte_error(const unsigned char *buf, uint32_t len)
{
    message(">> Checkbyte Error: Byte[4] -> 0x%x -> 0x%x;  Byte[5] -> 0x%x -> 0x%x; "
            "DVD-Bytes -> %d!\n",
            buf[4], buf[FRAME_HEADER], buf[5], buf[FRAME_HEADER - 1 + len], (int)len);
}

// The dump was asked to stop: the frames acknowledged so far stay, the record
// says so, and the process ends by the request.
[[noreturn]] static void end_interrupted(void)
{
    int sig = plat_stop_requested();
    output_close_unsynced();
    dumplog_interrupted();
    plat_end_by_stop(sig);
}

bool waitForDumpData(void)
{
    // Asked to stop in the reply wait: standard output may be what has gone.
    if (!plat_stop_requested())
        message(">> Dumping data!\n");
    unsigned char *buf = (unsigned char *)calloc(1, FRAME_SIZE);
    if (!buf) {
        message(">> Allocation error!\n");
        return false;
    }
    uint64_t total = 0;
    bool ended = false, interrupted = false;
    // A length-0 frame was rejected for the bytes that followed it; if no
    // whole frame comes now, it was the end after all.
    bool end_rejected = false;
    // A frame that came short after a pause has been asked for again.
    bool short_rejected = false;
    seen_resumes = interrupts_resumes();
    paused_since_frame = false;
    dumplog_begin();

    // Every frame looked at below was read whole, so the buffer needs no
    // clearing between frames.
    for (;;) {
        if (plat_stop_requested()) {
            interrupted = true;
            break;
        }
        uint32_t got;
        int read = waitForData(buf, FRAME_SIZE, &got);
        if (read == DATA_STOPPED) {
            interrupted = true;
            break;
        }
        if (read == XFER_SHORT && end_rejected) {
            report_note("the end frame came with stray bytes after it, and no frame followed: "
                        "taken as the end of the dump");
            ended = true;
            break;
        }
        if (read == XFER_SHORT && paused_since_frame && !short_rejected) {
            // Bytes that came while the process was stopped may have
            // overflowed the adapter's buffers: the frame is asked for again.
            report_note("a frame came short after a pause (%u of %d bytes): asked for again", got,
                        FRAME_SIZE);
            short_rejected = true;
            reject_frame();
            continue;
        }
        if (read != XFER_COMPLETE)
            break;
        paused_since_frame = short_rejected = false;
        end_rejected = false;

        uint32_t len = readbelong(buf);
        if (len > FRAME_PAYLOAD_MAX) {
            message(">> Length Error: DVD-Bytes -> %u, more than a frame holds!\n", len);
            reject_frame();
            continue;
        }
        bool checked =
            len == 0 || (buf[4] == buf[FRAME_HEADER] && buf[5] == buf[FRAME_HEADER - 1 + len]);
        // A short length may be a longer frame read from a shifted start.
        int followed = checked && len < SMALL_FRAME ? byte_follows() : 0;
        if (followed < 0)
            break;
        if (!checked || followed) {
            checkbyte_error(buf, len);
            reject_frame();
            end_rejected = len == 0 && followed;
        } else if (len == 0) {
            ended = true;
            break;
        } else if (!saveToFile(buf + FRAME_HEADER, len)) {
            reject_frame();
        } else if (!acknowledge_saved()) {
            // Not acknowledged, so not kept: the remote unit does not count it either.
        } else {
            total += len;
            message(">> MB received: %d!\n", (int)(uint32_t)(total >> 20));
            // Fingerprinted while the remote unit already sends the next frame.
            dumplog_saved(buf + FRAME_HEADER, len);
        }
    }
    free(buf);
    if (interrupted)
        end_interrupted();

    // Synced once per dump, not per frame: the image, then (in the record) the record.
    int sync_error = output_close();
    if (!ended)
        message("Error: Dump incomplete, no end frame came: %llu bytes saved\n",
                (unsigned long long)total);
    message("\n>> Dumping done!\n");
    dumplog_end(ended, sync_error);
    return ended;
}

bool dump_command(void)
{
    // From the command's byte on, a request to stop is answered by the dump
    // loop, which records what the dump saved.
    interrupts_defer_stop(1);
    sendCmd2USB(CMD_DUMP);
    waitForResponse(DUMP_REPLIES, 2);
    bool ended = waitForDumpData();
    interrupts_defer_stop(0);
    // A request that came after the loop's last look: the dump is recorded
    // as it ended, and the request is answered now.
    if (plat_stop_requested())
        plat_end_by_stop(plat_stop_requested());
    return ended;
}
