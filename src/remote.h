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

// Sends the low byte of cmd to the remote unit; returns ulvo_writebyte's result.
int sendCmd2USB(int cmd);
// Waits without limit for one reply byte; returns it when it is one of
// accepted[0..n), else 0.
int waitForResponse(const unsigned char *accepted, int n);
// Sets the read and write timeouts to 10 s and reads count bytes into buf;
// returns ulvo_readbyte's result, *done the bytes that came.
int waitForData(unsigned char *buf, uint32_t count, uint32_t *done);
// The 32-bit big-endian number in p[0..4).
uint32_t readbelong(const unsigned char *p);
// Runs one dump, from its first frame to its end. Returns whether it reached
// its end frame.
bool waitForDumpData(void);
