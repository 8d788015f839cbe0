#include "remote.h"

#include "device.h"
#include "dumplog.h"
#include "interrupts.h"
#include "message.h"
#include "output.h"
#include "platform.h"
#include "progress.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>

enum {
    FRAME_TIMEOUT_MS = 10000, // a frame that takes longer ends the dump
    WRITE_TIMEOUT_MS = 10000,
    REJECT_PAUSE_MS = 1000,
};

static const unsigned char DUMP_REPLIES[2] = {REPLY_OK, REPLY_RETRY};

// The Dump command's byte did not go out (the adapter closed): a dump that
// then receives nothing either never began.
static bool dump_unsent;

int sendCmd2USB(int cmd)
{
    unsigned char byte = (unsigned char)(cmd & 0xFF);
    uint32_t written;
    return ulvo_writebyte(&byte, 1, &written);
}

int waitForResponse(const unsigned char *accepted, int n)
{
    ulvo_settimeouts(WAIT_SLICE_MS, 0);
    unsigned char reply = 0;
    uint32_t got = 0;
    if (ulvo_readwait(&reply, 1, 0, &got) != READ_COMPLETE)
        return 0;
    for (int i = 0; i < n; i++)
        if (accepted[i] == reply)
            return reply;
    return 0;
}

ReadResult waitForData(unsigned char *buf, uint32_t count, uint32_t *done)
{
    return ulvo_readwait(buf, count, FRAME_TIMEOUT_MS, done);
}

uint32_t readbelong(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Whether the header at block + at is sound: a length that fits, check byte A
// equal to the first payload byte and check byte B to the last, each where it
// falls inside the block (a frame read from a shifted start lacks its tail).
static bool header_sound_at(const unsigned char *block, uint32_t at)
{
    uint32_t len = readbelong(block + at);
    if (len == 0 || len > FRAME_PAYLOAD_MAX || block[at + 4] != block[at + FRAME_HEADER])
        return false;
    uint32_t last = at + FRAME_HEADER - 1 + len;
    return last >= FRAME_SIZE || block[at + 5] == block[last];
}

// Whether a block whose own length field reads 0 holds a data frame's header
// further in: stray bytes came before the frame.
static bool holds_shifted_frame(const unsigned char *block)
{
    for (uint32_t at = 1; at + FRAME_HEADER < FRAME_SIZE; at++)
        if (header_sound_at(block, at))
            return true;
    return false;
}

static bool checks_agree(const unsigned char *block, uint32_t len)
{
    return len == 0 ||
           (block[4] == block[FRAME_HEADER] && block[5] == block[FRAME_HEADER - 1 + len]);
}

bool frame_needs_settle(const unsigned char *block)
{
    uint32_t len = readbelong(block);
    return len < SMALL_FRAME && checks_agree(block, len);
}

FrameVerdict frame_check(const unsigned char *block, bool byte_followed)
{
    uint32_t len = readbelong(block);
    if (len > FRAME_PAYLOAD_MAX)
        return FRAME_TOO_LONG;
    if (!checks_agree(block, len))
        return FRAME_BAD_CHECK;
    if (len >= SMALL_FRAME || !byte_followed)
        return len == 0 ? FRAME_END : FRAME_GOOD;
    if (len == 0 && !holds_shifted_frame(block))
        return FRAME_END_FOLLOWED;
    return FRAME_SHIFTED;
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

// Saves and acknowledges the payload of a good frame; once its 0xF0 has gone
// out it counts, and the progress line says so.
static void take_payload(const unsigned char *buf)
{
    uint32_t len = readbelong(buf);
    if (!saveToFile(buf + FRAME_HEADER, len)) {
        reject_frame();
        return;
    }
    // Not acknowledged, so not kept: the remote unit does not count it either.
    if (!acknowledge_saved())
        return;
    // Fingerprinted while the remote unit already sends the next frame.
    dumplog_saved(buf + FRAME_HEADER, len);
    char progress[40];
    snprintf(progress, sizeof progress, ">> MB received: %d!",
             (int)(uint32_t)(dumplog_saved_bytes() >> 20));
    progress_line(progress);
}

// Answers a frame read whole that is neither good nor the end: it is asked for again.
static void reject_with_reason(const unsigned char *buf, FrameVerdict verdict)
{
    uint32_t len = readbelong(buf);
    progress_end_line();
    if (verdict == FRAME_TOO_LONG)
        message(">> Length Error: DVD-Bytes -> %u, more than a frame holds!\n", len);
    else
        checkbyte_error(buf, len);
    reject_frame();
}

// Waits for a byte after the frame in buf where its verdict depends on one:
// READ_COMPLETE when one came; READ_SHORT where none came or none is waited for.
static ReadResult settle_after(const unsigned char *buf)
{
    if (!frame_needs_settle(buf))
        return READ_SHORT;
    unsigned char byte;
    uint32_t got;
    return ulvo_readwait(&byte, 1, SETTLE_MS, &got);
}

// The end of a dump that was not interrupted: synced once per dump, not per
// frame, the image, then (in the record) the record.
// heard: whether anything came from the remote unit; a dump whose command
// byte was not sent and that received nothing never began, and gets no entry
// in the record.
static void finish_dump(bool ended, bool heard)
{
    int sync_error = output_close();
    if (!ended)
        message("Error: Dump incomplete, no end frame came: %llu bytes saved\n",
                (unsigned long long)dumplog_saved_bytes());
    message("\n>> Dumping done!\n");
    if (dump_unsent && !heard)
        dumplog_never_began();
    dump_unsent = false;
    dumplog_end(ended, sync_error);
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
    bool ended = false, interrupted = false, heard = false;
    // The verdict on the frame asked for again last, FRAME_GOOD after a frame taken.
    FrameVerdict rejected = FRAME_GOOD;
    // Whether the process was paused since the last whole frame, and whether a
    // frame that came short after a pause has been asked for again.
    unsigned resumes = interrupts_resumes();
    bool paused = false, short_rejected = false;
    ulvo_settimeouts(WAIT_SLICE_MS, WRITE_TIMEOUT_MS);
    dumplog_begin();

    // Every frame looked at below was read whole, so the buffer needs no
    // clearing between frames.
    for (;;) {
        uint32_t got = 0;
        ReadResult read = plat_stop_requested() ? READ_STOPPED : waitForData(buf, FRAME_SIZE, &got);
        heard = heard || got > 0;
        paused = paused || interrupts_resumes() != resumes;
        resumes = interrupts_resumes();
        interrupted = read == READ_STOPPED;
        if (read == READ_SHORT && rejected == FRAME_END_FOLLOWED) {
            report_note("the end frame came with stray bytes after it, and no frame followed: "
                        "taken as the end of the dump");
            ended = true;
            break;
        }
        if (read == READ_SHORT && paused && !short_rejected) {
            // Bytes that came while the process was stopped may have
            // overflowed the adapter's buffers: the frame is asked for again.
            report_note("a frame came short after a pause (%u of %d bytes): asked for again", got,
                        FRAME_SIZE);
            short_rejected = true;
            reject_frame();
            continue;
        }
        if (read == READ_SHORT && rejected == FRAME_SHIFTED)
            report_note("a frame shifted by stray bytes was asked for again and did not come; it "
                        "was no end frame: trawler --verify with the disc's DAT tells whether the "
                        "image is whole");
        if (read != READ_COMPLETE)
            break;
        paused = short_rejected = false;

        ReadResult settle = settle_after(buf);
        if (settle == READ_FAILED)
            break;
        FrameVerdict verdict = frame_check(buf, settle == READ_COMPLETE);
        if (verdict == FRAME_END) {
            ended = true;
            break;
        }
        rejected = verdict;
        if (verdict == FRAME_GOOD)
            take_payload(buf);
        else
            reject_with_reason(buf, verdict);
    }
    free(buf);
    if (interrupted)
        end_interrupted();
    finish_dump(ended, heard);
    return ended;
}

bool dump_command(void)
{
    // From the command's byte on, a request to stop is answered by the dump
    // loop, which records what the dump saved.
    interrupts_defer_stop(true);
    dump_unsent = sendCmd2USB(CMD_DUMP) == XFER_FAILED;
    waitForResponse(DUMP_REPLIES, 2);
    bool ended = waitForDumpData();
    interrupts_defer_stop(false);
    // A request that came after the loop's last look: the dump is recorded
    // as it ended, and the request is answered now.
    if (plat_stop_requested())
        plat_end_by_stop(plat_stop_requested());
    return ended;
}
