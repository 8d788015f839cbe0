// The remote protocol: command and reply bytes, the dump frames and the dump
// receive loop. The file the dump goes into is output.h's.
#pragma once

#include "device.h"

#include <cstdint>

enum {
    CMD_READBUFFER = 0xFA,
    CMD_SLOTBUFFER = 0xFB,
    CMD_CHECK = 0xF3,
    CMD_DUMP = 0xF4,
    CMD_RESTART = 0xF7,
    CMD_RETURN_TO_LOADER = 0xF8,
    REPLY_OK = 0xF0,
    REPLY_RETRY = 0xF1,
};

// A dump frame: 4-byte big-endian payload length, check byte A (a copy of the
// first payload byte), check byte B (a copy of the last), 26 unused bytes,
// then the payload area.
enum {
    FRAME_SIZE = 63448,
    FRAME_HEADER = 32,
    FRAME_PAYLOAD_MAX = FRAME_SIZE - FRAME_HEADER,
};

// What the frame check makes of a block of FRAME_SIZE bytes read whole.
enum FrameVerdict {
    FRAME_GOOD,      // a data frame: its payload is saved and acknowledged
    FRAME_END,       // the end frame: the dump is complete
    FRAME_BAD_CHECK, // a check byte disagrees with the payload: asked for again
    FRAME_TOO_LONG,  // the length is more than a frame holds: asked for again
    // A short frame with a byte after it: a longer frame read from a start
    // that stray bytes shifted. Asked for again; never the end.
    FRAME_SHIFTED,
    // Length 0 with a byte after it, and no shifted frame in the block: the end
    // frame with a stray byte after it. Asked for again; the remote unit does
    // not wait for an answer to its end frame, so silence after that is the end.
    FRAME_END_FOLLOWED,
};

// A frame whose length field is below SMALL_FRAME may be a longer frame read
// from a shifted start: its verdict waits to see whether a byte follows it
// within SETTLE_MS, longer than the adapter's latency timer (16 ms unless
// lowered). Full-size frames, nearly all of a dump, are not held up.
enum { SMALL_FRAME = 256, SETTLE_MS = 40 };

// Whether the verdict on block depends on a byte following it: a frame below
// SMALL_FRAME whose length and check bytes are sound.
bool frame_needs_settle(const unsigned char *block);
// The verdict on block (FRAME_SIZE bytes) given whether a byte followed it
// within SETTLE_MS; byte_followed matters only where frame_needs_settle says so.
// A length-0 block with a byte after it is FRAME_SHIFTED when it holds, a few
// bytes in, a header whose length fits and whose check bytes agree where they
// fall inside the block (the real frame behind stray bytes), else
// FRAME_END_FOLLOWED.
FrameVerdict frame_check(const unsigned char *block, bool byte_followed);

// Sends the low byte of cmd to the remote unit; returns ulvo_writebyte's result.
int sendCmd2USB(int cmd);
// Waits without limit for one reply byte; returns it when it is one of
// accepted[0..n), else 0. A request to stop ends the wait with 0.
int waitForResponse(const unsigned char *accepted, int n);
// Reads one frame: count bytes into buf within the frame timeout (10 s), as
// ulvo_readwait does; *done is the bytes that came.
ReadResult waitForData(unsigned char *buf, uint32_t count, uint32_t *done);
// The 32-bit big-endian number in p[0..4).
uint32_t readbelong(const unsigned char *p);
// Runs one dump, from its first frame to its end. Returns whether it reached
// its end frame. A request to stop ends it after the frame in hand:
// the record says it was interrupted and the process ends by the request.
bool waitForDumpData(void);
// The Dump command, once its message is printed: sends it, takes the reply and runs the dump, with
// requests to stop deferred to the dump loop from the command's byte to the
// dump's end. Returns waitForDumpData's result.
bool dump_command(void);
