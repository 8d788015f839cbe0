#include "output.h"

#include "cleanup.h"
#include "files.h"
#include "exit_status.h"
#include "message.h"
#include "platform.h"
#include "progress.h"
#include "report.h"

#include <atomic>
#include <cerrno>
#include <cstring>

char *c_Path = nullptr;
FILE *fp = nullptr;

// While a payload is in the file but its 0xF0 has not gone out: the file's
// descriptor and its length without that payload. A fatal signal then cuts
// the payload back off, so the file never holds an unacknowledged frame. The
// clean-up reads them from a signal handler, hence lock-free atomics.
static std::atomic<int> unacked_fd{-1};
static std::atomic<long long> acked_length{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free,
              "read from a signal handler");

// Cuts the unacknowledged payload, if there is one, back off the file.
// Returns false when that failed (errno set). Safe in a signal handler:
// atomics and cutting the file back only.
static bool cut_back(void)
{
    int fd = unacked_fd.exchange(-1);
    return fd < 0 || file_cut_fd(fd, (uint64_t)acked_length.load());
}

// The clean-up after a fatal signal, which can do nothing more about a failure.
static void cut_unacknowledged(void)
{
    (void)cut_back();
}

static bool open_output(void)
{
    // Said once, at the first failure: every frame is then refused and asked
    // for again, so that freeing space or mending a permission lets the dump
    // go on.
    static bool retry_told;
    fp = file_open_held(c_Path);
    if (!fp) {
        int err = errno;
        progress_end_line();
        message("Error: Problem creating file\n");
        if (err == EWOULDBLOCK)
            report(c_Path, "another program holds this file now");
        else
            report(c_Path, "%s", strerror(err));
        if (!retry_told)
            report(c_Path, "each frame is refused and sent again until the file can be "
                           "created; Ctrl+C stops the dump");
        retry_told = true;
        return false;
    }
    retry_told = false;
    // Unbuffered: a payload is either wholly handed to the operating system
    // or cut off again, never left half in a private buffer.
    setvbuf(fp, nullptr, _IONBF, 0);
    cleanup_register(cut_unacknowledged);
    return true;
}

// The clean-up: the image is let go however the process ends, and removed
// when it was made at start-up and never written to.
static void let_go(void)
{
    file_let_go();
}

int output_hold(void)
{
    bool created = false;
    long holder = 0;
    int err = file_hold(c_Path, &created, &holder);
    if (err == EWOULDBLOCK) {
        if (holder > 0)
            report(c_Path,
                   "is already being written by process %ld; each console needs an image of "
                   "its own",
                   holder);
        else
            report(c_Path, "is already being written by another program; each console needs an "
                           "image of its own");
        return EXIT_FAILED;
    }
    if (err) {
        report(c_Path, "cannot be written: %s", strerror(err));
        return EXIT_USAGE;
    }
    cleanup_register(let_go);
    return 0;
}

void output_let_go(void)
{
    file_let_go();
}

bool saveToFile(const unsigned char *data, uint32_t len)
{
    if (!fp && !open_output())
        return false;

    uint64_t size = 0;
    bool sized = file_size(fp, &size);
    if (sized) {
        // From here until the 0xF0 has gone out, a fatal signal cuts the payload off.
        acked_length = (long long)size;
        unacked_fd = fileno(fp);
        errno = 0; // a C runtime may report a short write without a reason
        if (fwrite(data, 1, len, fp) == len && fflush(fp) == 0)
            return true;
    }

    int err = errno;
    unacked_fd = -1;
    progress_end_line();
    message("Error: Problem writing file\n");
    report(c_Path, "%s",
           err ? strerror(err)
               : "only part of a frame could be written (disk full or file too large)");
    clearerr(fp);
    if (sized && !file_cut(fp, size))
        report(c_Path, "could not cut off a partly written frame: %s", strerror(errno));
    return false;
}

void output_keep_payload(void)
{
    unacked_fd = -1;
}

void output_cut_payload(void)
{
    if (!cut_back())
        report(c_Path, "could not cut off an unacknowledged frame: %s", strerror(errno));
}

int output_close(void)
{
    if (!fp)
        return -1;
    int sync_error = plat_sync_file(fp);
    if (sync_error) {
        message("Error: Problem syncing file\n");
        report(c_Path, "%s", strerror(sync_error));
    }
    fclose(fp);
    fp = nullptr;
    return sync_error;
}

void output_close_unsynced(void)
{
    if (!fp)
        return;
    fclose(fp);
    fp = nullptr;
}
