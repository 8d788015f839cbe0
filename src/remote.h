// The remote protocol: command and reply bytes, the dump frames and the dump
// receive loop. The file the dump goes into is output.h's.
#pragma once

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

// What waitForData returns, besides device.h's XFER_ results, when a request
// to stop came before the count was read.
enum { DATA_STOPPED = 3 };

// Sends the low byte of cmd to the remote unit; returns ulvo_writebyte's result.
int sendCmd2USB(int cmd);
// Waits without limit for one reply byte; returns it when it is one of
// accepted[0..n), else 0. While requests to stop are deferred (the Dump
// command), it waits in reads of at most 250 ms and returns 0 on a request.
int waitForResponse(const unsigned char *accepted, int n);
// Reads count bytes into buf within the frame timeout (10 s; the write
// timeout is set to 10 s too), in reads of at most 250 ms with a look at a
// request to stop between them. The timeout starts again when the process is
// continued after a pause, and once it has passed, reading goes on while each
// read still brings bytes. Returns ulvo_readbyte's result for the last read,
// or DATA_STOPPED; *done is the bytes that came.
int waitForData(unsigned char *buf, uint32_t count, uint32_t *done);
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
