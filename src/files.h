// Opening files by any name, the output file's size in 64 bits, however large
// the image grows, cutting back what a failed write left, and reading an image
// to fingerprint it.
#pragma once

#include <cstdint>
#include <cstdio>

// fopen for a UTF-8 path: on Windows through the wide interfaces, so that
// any name a user can type opens, and a long path as well.
FILE *file_open(const char *path, const char *mode);
// The size of an open file; 1 when known, else 0.
int file_size(FILE *f, uint64_t *size);
// The size of the file at path; 1 when known, else 0 (no such file included).
int file_size_at(const char *path, uint64_t *size);
// Cuts an open file back to size bytes; 1 on success, else 0 with errno set.
int file_cut(FILE *f, uint64_t size);
// Cuts the open file descriptor fd back to size bytes; 1 on success, else 0.
// Safe in a signal handler (POSIX) and a console control handler (Windows).
int file_cut_fd(int fd, uint64_t size);
// Whether a file can be created or appended to at path: 0 when path is not a
// folder and its folder exists and may be written to, else the error number
// that says why not.
int file_folder_writable(const char *path);

// Whether f is a terminal (progress is then rewritten in place).
int file_is_terminal(FILE *f);

// An image read from start to end in large pieces, to fingerprint it. The
// three functions live in a file of their own (posix/image_read.cpp,
// windows/image_read.cpp), so that a test can link its own in their place.
struct ImageFile;
// Opens the image at path (UTF-8) for reading and gives its size. Null, with
// errno set, when it cannot.
ImageFile *image_open(const char *path, uint64_t *size);
// Reads the next len bytes into buf; fewer only at the end of the image.
// Returns how many were read (0 at the end), or -1 with errno set.
long long image_read(ImageFile *f, unsigned char *buf, size_t len);
// Closes the image; null is allowed.
void image_close(ImageFile *f);
