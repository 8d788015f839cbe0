// The files trawler reads and writes, as the operating system knows them:
// opening by any name, 64-bit sizes however large the image grows, cutting
// back what a failed write left, whether a stream is a terminal, the tool's
// text on standard output and standard error, holding the image for one
// writer, and reading an image to fingerprint it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// fopen for a UTF-8 path: on Windows through the wide interfaces, so that
// any name a user can type opens, and a long path as well.
FILE *file_open(const char *path, const char *mode);
// The size of an open file; false when it is not known.
bool file_size(FILE *f, uint64_t *size);
// The size of the regular file at path; false when it is not known (no such
// file, or a folder, included).
bool file_size_at(const char *path, uint64_t *size);
// Cuts an open file back to size bytes; false with errno set when that failed.
bool file_cut(FILE *f, uint64_t size);
// Cuts the open file descriptor fd back to size bytes; false when that failed.
// Safe in a signal handler (POSIX) and a console control handler (Windows).
bool file_cut_fd(int fd, uint64_t size);
// Whether the stream f writes to or reads from a terminal (a console on Windows).
bool file_is_terminal(FILE *f);

// The image a session writes to, held from start-up to the end of the
// process so that no second trawler writes to the same file meanwhile: an
// advisory exclusive lock on POSIX systems, a share mode that refuses every
// other writer on Windows. The lock goes with the process however it ends.

// Opens path for appending (created when missing) and holds it; a file held
// before is let go first (file_let_go). Returns 0; EWOULDBLOCK when another
// process holds it, with its process number in *holder where the system
// tells it (else 0); or the error number that says why it cannot be written.
// *created: whether this call made the file.
int file_hold(const char *path, bool *created, long *holder);
// A stream for one dump on the held file, in mode "ab+". On POSIX systems it
// is opened by name again, so a folder removed or a permission taken away
// during the session shows here; where the name has come to mean another
// file, that one is held in its place. Without a held file, path is opened as
// it is. Null with errno set when that fails (EWOULDBLOCK: another process
// holds the file the name now means).
FILE *file_open_held(const char *path);
// Lets go of the held file; removes it first when this process created it
// and it is still empty. Safe in a signal handler (POSIX) and a console
// control handler (Windows), and more than once.
void file_let_go(void);

// Writes n bytes of UTF-8 text to stream (standard output or standard error)
// and returns once they are written. To a Windows console the text goes as
// UTF-16, each line ending in CR LF, on the calling thread; a sequence that
// the end of text cuts in two is kept for the next write. Anywhere else the
// bytes go as they are (with CR LF on Windows, as the C runtime writes).
void stream_write_text(FILE *stream, const char *text, size_t n);
// Whether the files this process makes will belong to root where the user
// meant them to be their own: it runs as root through sudo (SUDO_UID names
// another user). Never on Windows.
bool file_owner_root_by_sudo(void);

// Whether path names a folder (or a link to one).
bool file_is_folder(const char *path);
// One file found under a folder, or one that could not be looked at.
struct FolderItem {
    std::string path;  // the folder's path, a separator, the names below it
    std::string error; // why it cannot be read or listed; "" for a file to read
};
// Every file in a folder and its subfolders, in no particular order: regular
// files and links to them; links to folders are not followed. A folder that
// cannot be listed and a file that cannot be looked at (a link to nothing, a
// pipe) are items with an error. In posix/folders.cpp and windows/folders.cpp.
void folder_list(const char *path, std::vector<FolderItem> *items);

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
