// What trawler needs of the machine besides the adapter: the keyboard, the
// pause before the end, sleeping and ending the process. posix/terminal.cpp and
// posix/process.cpp are the real ones, windows/console.cpp and
// windows/process.cpp on Windows; tests link a scripted stand-in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Code of the one key that is reported first for a key sending an escape
// sequence (arrows, function keys); the key's own code follows on the next read.
enum { KEY_PREFIX = 224, KEY_EOF = -1 };

// One keystroke, without echo and without Enter: Esc is 27, digits are their
// character codes. KEY_EOF when the keyboard input has ended.
int plat_getkey(void);
// Forgets the keys typed so far and not yet read, when the keyboard is a
// terminal (a key pressed twice by accident must not start a command again);
// keys from a pipe or a file are all kept.
void plat_discard_typeahead(void);
// Prints "Press any key to continue . . ." and waits for one key.
void plat_pause(void);
// Waits ms milliseconds; a signal that does not end the process does not cut
// the wait short.
void plat_sleep_ms(unsigned ms);
// Milliseconds on a clock that only goes forward.
uint64_t plat_now_ms(void);
// Ends the process with the given status, putting the terminal back first.
[[noreturn]] void plat_exit(int code);
// Hands what f holds to the operating system and waits until it is on the
// disk. Returns 0, or the error number when that failed.
int plat_sync_file(FILE *f);
// Holds back the fatal signals (hold nonzero) until they are let through again
// (hold zero), for a short step that a signal must not cut in two; one that
// came meanwhile is then delivered.
void plat_hold_signals(int hold);
// A request to stop that the process is to answer in an orderly way: the
// number of the signal (or console event) that asked for it, 0 while none
// came. Whoever owns a long wait looks at it between slices of the wait.
int plat_stop_requested(void);
// Answers the request to stop sig once what it interrupted has been recorded:
// puts back what the clean-up holds and ends the process, by the signal on
// POSIX, with STATUS_CONTROL_C_EXIT on Windows.
[[noreturn]] void plat_end_by_stop(int sig);
// The value of an environment variable in UTF-8, null when it is not set.
// Stays valid until the process ends.
const char *plat_getenv(const char *name);
// Prepares the process: line-buffered standard output, signal handling that
// puts the terminal and the port back before the default action.
void plat_init(void);
// Expands the wildcards * and ? in the names of the images given to check, on
// Windows, where the command interpreter leaves that to the program: a name
// with a wildcard in its last part becomes the files it matches, in order,
// or stays as it is when it matches none. Names are in UTF-8. Elsewhere the
// shell has expanded them already and nothing changes.
void plat_expand_wildcards(std::vector<std::string> *names);
// Whether name, as plat_expand_wildcards left it, is a pattern that matched
// no file: on Windows, where no file's name holds * or ?, a name with one of
// them in its last part; elsewhere never (the shell has expanded what it
// could, and a name it left may be a file's).
bool plat_unmatched_pattern(const char *name);
