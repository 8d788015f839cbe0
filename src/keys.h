// Keystrokes from the keyboard's bytes: escape sequences of arrow and function
// keys become the prefix code and a key code.
#pragma once

#include <cstddef>

// How long a byte after Esc may take to count as part of an escape sequence
// rather than a lone Esc key.
enum { KEY_SEQUENCE_WAIT_MS = 50 };

// What a byte reader gives besides a byte (0 to 255).
enum { KEY_BYTE_END = -1, KEY_BYTE_TIMEOUT = -2 };
// Reads one byte from source, waiting at most timeout_ms (-1: without limit).
typedef int (*key_byte_reader)(void *source, int timeout_ms);

// Reads one key through read_byte. With decode set (a terminal), a key that sends an
// escape sequence gives KEY_PREFIX now and its code in *pending for the next
// call; a lone Esc gives 27, and Esc twice in quick succession two Esc keys.
// Without decode every byte is a key of its own.
// Returns KEY_EOF at the end of input. *pending is -1 when nothing waits.
int keys_decode(key_byte_reader read_byte, void *source, int decode, int *pending);
// keys_decode over a file descriptor (POSIX).
int keys_read(int fd, int decode, int *pending);

// Code reported after KEY_PREFIX for the bytes seq[0..n) that followed Esc.
// Never a menu key ('1' to '8') nor Esc.
int key_sequence_code(const unsigned char *seq, size_t n);
// Whether the bytes seq[0..n) after Esc make a whole sequence.
bool key_sequence_done(const unsigned char *seq, size_t n);
