// The remote protocol: command and reply bytes, the dump frames, the dump
// receive loop and the output file.
#pragma once

#include <cstdint>
#include <cstdio>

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

extern FILE *fp; // the output file while a dump writes to it, else null

int sendCmd2USB(int cmd);
// Waits without limit for one reply byte; returns it when it is one of
// accepted[0..n), else 0.
int waitForResponse(const unsigned char *accepted, int n);
int waitForData(unsigned char *buf, uint32_t count, uint32_t *done);
uint32_t readbelong(const unsigned char *p);
// Appends len bytes to the output file, opening it first when needed.
// Returns 1 when they are all in the file and handed to the operating system;
// otherwise prints why, leaves the file as it was and returns 0. Until the
// dump loop acknowledges the bytes, a fatal signal cuts them back off.
int saveToFile(const unsigned char *data, uint32_t len);
// Runs one dump, from its first frame to its end. Returns 1 when it reached
// its end frame, else 0.
int waitForDumpData(void);
