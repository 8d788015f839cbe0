// What a dump leaves besides the image: a summary after it with the bytes,
// frames, time and fingerprints of what it saved, and the same appended as a
// record to a text file beside the image (the image's name with ".log").
#pragma once

#include "exit_status.h"

#include <cstdint>

// A dump starts: counts, clock and fingerprints start afresh.
void dumplog_begin(void);
// A payload is in the image file and acknowledged.
void dumplog_saved(const unsigned char *data, uint32_t len);
// The payload bytes this dump has saved so far.
uint64_t dumplog_saved_bytes(void);
// A frame was rejected; the remote unit sends it again.
void dumplog_resent(void);
// The dump is over: prints the summary and appends the record, and syncs the
// record to the disk. Where DATs are loaded and the dump reached its end
// frame, the summary ends with the DAT verdict on the bytes of this dump, and
// the record holds it too. Where the file held bytes before the dump, the
// summary says after the fingerprints that the file is not the image (the
// DAT verdict says it where one matches). sync_error: 0 when the image was
// synced, an error number when that failed, -1 when the dump wrote nothing
// to sync.
void dumplog_end(bool reached_end_frame, int sync_error);
// The dump never began: its command did not go out (the adapter was closed)
// and nothing came. dumplog_end then prints its summary but records nothing.
void dumplog_never_began(void);
// The dump was interrupted by a request to stop: appends the record
// ("ended: interrupted", the image not synced) and says on standard error
// what this dump saved and what the file holds; nothing goes to standard
// output, which may be what has gone.
void dumplog_interrupted(void);
// The verdict on the file the last dump left: good where the dump reached
// its end frame into a file that held nothing before it and, where DATs are
// loaded, a good entry matches it; not good otherwise (a file that held bytes
// before the dump is not that dump's image, whatever the dump was).
Verdict dumplog_last_verdict(void);
