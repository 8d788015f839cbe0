#include "remote.h"

#include "device.h"
#include "dumplog.h"
#include "menu.h"
#include "platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

FILE *fp = nullptr;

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
    return 1;
}

int saveToFile(const unsigned char *data, uint32_t len)
{
    if (!fp && !open_output())
        return 0;

    struct stat st;
    bool sized = fstat(fileno(fp), &st) == 0;
    if (sized && fwrite(data, 1, len, fp) == len && fflush(fp) == 0)
        return 1;

    int err = errno;
    printf("Error: Problem writing file\n");
    fprintf(stderr, "trawler: %s: %s\n", c_Path, strerror(err));
    clearerr(fp);
    if (sized && ftruncate(fileno(fp), st.st_size) != 0)
        fprintf(stderr, "trawler: %s: could not cut off a partly written frame: %s\n", c_Path,
                strerror(errno));
    return 0;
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
        } else {
            total += len;
            printf(">> MB received: %d!\n", (int)(uint32_t)(total >> 20));
            sendCmd2USB(REPLY_OK);
            // Fingerprinted while the remote unit already sends the next frame.
            dumplog_saved(buf + FRAME_HEADER, len);
        }
    }

    if (fp) {
        fflush(fp);
        fclose(fp);
        fp = nullptr;
    }
    free(buf);
    if (!ended)
        printf("Error: Dump incomplete, no end frame came: %llu bytes saved\n",
               (unsigned long long)total);
    printf("\n>> Dumping done!\n");
    dumplog_end(ended);
    return ended ? 1 : 0;
}
