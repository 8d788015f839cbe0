// The output file: the image every dump appends its payloads to. A payload
// stays in it only once the remote unit has been told it was received; until
// then it can be cut back off, by the dump loop or by a fatal signal.
#pragma once

#include <cstdint>
#include <cstdio>

extern char *c_Path; // the output file's path, from the command line
extern FILE *fp;     // the output file while a dump writes to it, else null

// At start-up: opens the image for appending (made when missing) and holds it
// for the session, so that no second trawler writes to it. Returns 0; else
// says why on standard error and returns EXIT_FAILED when another process
// holds it, EXIT_USAGE when it cannot be written at all (a folder, a folder
// missing, a name the system refuses, no permission).
int output_hold(void);
// At the session's end: lets the image go, and removes it when the session
// made it and wrote nothing to it. The same happens however the process ends.
void output_let_go(void);
// Appends len bytes to the output file, opening it first when needed (the
// held image, opened by its name again; see files.h).
// Returns true when they are all in the file and handed to the operating
// system; otherwise prints why, leaves the file as it was and returns false. Until the
// dump loop acknowledges the bytes, a fatal signal cuts them back off.
bool saveToFile(const unsigned char *data, uint32_t len);
// The payload saveToFile appended last stays in the file for good: a fatal
// signal no longer cuts it off.
void output_keep_payload(void);
// Cuts the payload saveToFile appended last back off the file, unless it has
// been kept or cut already; a failure to cut is told on standard error.
void output_cut_payload(void);
// Once per dump, at its end: syncs the output file to the disk and closes it.
// Returns 0 when it was synced, the error number when that failed (after
// saying so), -1 when no file was open.
int output_close(void);
// A dump that was interrupted: closes the output file without waiting for
// the disk (a whole image's sync could take minutes while the user asked to stop).
void output_close_unsynced(void);
