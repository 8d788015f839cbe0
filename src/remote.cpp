#include "remote.h"

#include "cleanup.h"
#include "device.h"
#include "dumplog.h"
#include "files.h"
#include "menu.h"
#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

FILE *fp = nullptr;

// While a payload is in the file but its 0xF0 has not gone out: the file's
// descriptor and its length without that payload. A fatal signal then cuts
// the payload back off, so the file never holds an unacknowledged frame. The
// clean-up reads them from a signal handler, hence lock-free atomics.
static std::atomic<int> unacked_fd{-1};
static std::atomic<long long> acked_length{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free,
              "read from a signal handler");

// Safe in a signal handler: atomics and cutting the file back only.
static void cut_unacknowledged(void)
{
    int fd = unacked_fd.exchange(-1);
    if (fd >= 0) {
        int cut = file_cut_fd(fd, (uint64_t)acked_length.load());
        (void)cut; // a signal handler can do nothing more about a failure
    }
}

int sendCmd2USB(int cmd)
{
    unsigned char byte = (unsigned char)(cmd & 0xFF);
    uint32_t written;
    return ulvo_writebyte(&byte, 1, &written);
}

int waitForResponse(const unsigned char *accepted, int n)
{
    ulvo_settimeouts(0, 0);
    unsigned char reply = 0;
    uint32_t got;
    ulvo_readbyte(&reply, 1, &got);
    for (int i = 0; i < n; i++)
        if (accepted[i] == reply)
            return reply;
    return 0;
}

int waitForData(unsigned char *buf, uint32_t count, uint32_t *done)
{
    ulvo_settimeouts(10000, 10000);
    return ulvo_readbyte(buf, count, done);
}

uint32_t readbelong(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static int open_output(void)
{
    fp = fopen(c_Path, "ab+");
    if (!fp) {
        int err = errno;
        printf("Error: Problem creating file\n");
        fprintf(stderr, "trawler: %s: %s\n", c_Path, strerror(err));
        return 0;
    }
    // Unbuffered: a payload is either wholly handed to the operating system
    // or cut off again, never left half in a private buffer.
    setvbuf(fp, nullptr, _IONBF, 0);
    cleanup_register(cut_unacknowledged);
    return 1;
}

int saveToFile(const unsigned char *data, uint32_t len)
{
    if (!fp && !open_output())
        return 0;

    uint64_t size = 0;
    bool sized = file_size(fp, &size);
    if (sized) {
        // From here until the 0xF0 has gone out, a fatal signal cuts the payload off.
        acked_length = (long long)size;
        unacked_fd = fileno(fp);
        errno = 0; // a C runtime may report a short write without a reason
        if (fwrite(data, 1, len, fp) == len && fflush(fp) == 0)
            return 1;
    }

    int err = errno;
    unacked_fd = -1;
    printf("Error: Problem writing file\n");
    fprintf(stderr, "trawler: %s: %s\n", c_Path,
            err ? strerror(err) : "only part of a frame could be written (disk full or file too large)");
    clearerr(fp);
    if (sized && !file_cut(fp, size))
        fprintf(stderr, "trawler: %s: could not cut off a partly written frame: %s\n", c_Path,
                strerror(errno));
    return 0;
}

// Sends the 0xF0 for the payload just saved. Once it has gone out the payload
// stays in the file for good (returns 1); if it cannot be sent, the payload
// comes back off the file (returns 0). A fatal signal waits until that is
// settled: a payload whose 0xF0 reached the remote unit must not be cut off.
static int acknowledge_saved(void)
{
    plat_hold_signals(1);
    int sent = sendCmd2USB(REPLY_OK) == XFER_COMPLETE;
    int fd = unacked_fd.exchange(-1);
    if (!sent && fd >= 0 && !file_cut_fd(fd, (uint64_t)acked_length.load()))
        fprintf(stderr, "trawler: %s: could not cut off an unacknowledged frame: %s\n", c_Path,
                strerror(errno));
    plat_hold_signals(0);
    return sent;
}

// The remote unit sends a rejected frame again once it has the answer.
static void reject_frame(void)
{
    dumplog_resent();
    ulvo_flush();
    sendCmd2USB(REPLY_RETRY);
    plat_sleep_ms(1000);
}

int waitForDumpData(void)
{
    printf(">> Dumping data!\n");
    unsigned char *buf = (unsigned char *)calloc(1, FRAME_SIZE);
    if (!buf) {
        printf(">> Allocation error!\n");
        return 0;
    }
    uint64_t total = 0;
    bool ended = false;
    dumplog_begin();

    // Every frame looked at below was read whole, so the buffer needs no
    // clearing between frames.
    for (;;) {
        uint32_t got;
        if (waitForData(buf, FRAME_SIZE, &got) != XFER_COMPLETE)
            break;
        uint32_t len = readbelong(buf);
        if (len == 0) {
            ended = true;
            break;
        }
        if (len > FRAME_PAYLOAD_MAX) {
            printf(">> Length Error: DVD-Bytes -> %u, more than a frame holds!\n", len);
            reject_frame();
        } else if (buf[4] != buf[FRAME_HEADER] || buf[5] != buf[FRAME_HEADER - 1 + len]) {
            printf(">> Checkbyte Error: Byte[4] -> 0x%x -> 0x%x;  Byte[5] -> 0x%x -> 0x%x; "
                   "DVD-Bytes -> %d!\n",
                   buf[4], buf[FRAME_HEADER], buf[5], buf[FRAME_HEADER - 1 + len], (int)len);
            reject_frame();
        } else if (!saveToFile(buf + FRAME_HEADER, len)) {
            reject_frame();
        } else if (!acknowledge_saved()) {
            // Not acknowledged, so not kept: the remote unit does not count it either.
        } else {
            total += len;
            printf(">> MB received: %d!\n", (int)(uint32_t)(total >> 20));
            // Fingerprinted while the remote unit already sends the next frame.
            dumplog_saved(buf + FRAME_HEADER, len);
        }
    }

    // Once per dump, not per frame: the image, then (in the record) the record.
    int sync_error = -1;
    if (fp) {
        sync_error = plat_sync_file(fp);
        if (sync_error) {
            printf("Error: Problem syncing file\n");
            fprintf(stderr, "trawler: %s: %s\n", c_Path, strerror(sync_error));
        }
        fclose(fp);
        fp = nullptr;
    }
    free(buf);
    if (!ended)
        printf("Error: Dump incomplete, no end frame came: %llu bytes saved\n",
               (unsigned long long)total);
    printf("\n>> Dumping done!\n");
    dumplog_end(ended, sync_error);
    return ended ? 1 : 0;
}
