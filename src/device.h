// The device link: opening and configuring the adapter, discarding pending
// bytes, and moving blocks of bytes to and from the remote unit.
#pragma once

#include "adapter.h"

#include <cstdint>

// Transfer results of ulvo_readbyte and ulvo_writebyte.
enum { XFER_FAILED = 0, XFER_COMPLETE = 1, XFER_SHORT = 2 };

// What a wait for bytes (ulvo_readwait) came to.
enum ReadResult {
    READ_COMPLETE, // every byte asked for came
    READ_SHORT,    // the time ran out first
    READ_FAILED,   // the adapter failed and is closed (ulvo_readbyte said why)
    READ_STOPPED,  // a request to stop came first
};

// The longest single read of a wait: between reads the wait looks at a
// request to stop and at a pause of the process.
enum { WAIT_SLICE_MS = 250 };

// The open adapter; null before it is opened and once it has been closed, so
// that nothing touches a released handle.
extern FT_HANDLE fthandle;
extern FT_STATUS status; // the last library status the device link kept

// The port to open, as --port or TRAWLER_PORT gave it; null: the one adapter
// with the serial number DODORAR0.
extern const char *c_Port;

// Opens and configures the adapter (the one at c_Port, or the only one
// attached); on any failure prints why and ends the process with status
// EXIT_FAILED. With several adapters attached and no port chosen it opens
// none: it lists them on standard error and ends the process the same way.
void ulvo_opendevice(void);
// Prints every attached adapter on standard output, one line each, without
// opening any. Returns how many there are; 0 when there are none (said on
// standard error) or they cannot be listed.
int ulvo_listdevices(void);
// Discards the bytes pending in the adapter, receive side then transmit side.
void ulvo_flush(void);
// Reads a block of count bytes into buf within the read timeout; *done is how
// many came. Returns XFER_COMPLETE when all came, XFER_SHORT when fewer came
// before the timeout, XFER_FAILED when the adapter is not open or the read
// fails: then it prints "Error: Read Error. Closing" and closes the adapter.
int ulvo_readbyte(unsigned char *buf, uint32_t count, uint32_t *done);
// Writes the block of count bytes at buf within the write timeout; *done is
// how many went. Returns as ulvo_readbyte does; a failure prints
// "Error: Write Error. Closing." and closes the adapter.
int ulvo_writebyte(unsigned char *buf, uint32_t count, uint32_t *done);
// Sets the adapter's read and write timeouts (ms, 0 = no limit) while it is
// open; the status is not kept.
void ulvo_settimeouts(uint32_t read_ms, uint32_t write_ms);
// The one wait for bytes from the remote unit, on every system: reads count
// bytes into buf within limit_ms (0: without limit), in reads of at most
// WAIT_SLICE_MS (limit_ms when shorter; the read timeout is set only when
// that changes, the write timeout stays as it was), and *done is how many
// came. A request to stop is looked at after each read that left bytes to
// come. The time starts again when the process is continued after a pause
// (the remote unit may have been waiting for us all along), and once it has
// passed, reading goes on while each read still brings bytes.
ReadResult ulvo_readwait(unsigned char *buf, uint32_t count, uint32_t limit_ms, uint32_t *done);
// Closes the adapter if it is still open; the status is not kept.
void ulvo_close(void);
