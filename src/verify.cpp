#include "verify.h"

#include "dat.h"
#include "dat_verdict.h"
#include "digests.h"
#include "fingerprints.h"
#include "files.h"
#include "message.h"
#include "platform.h"
#include "report.h"

#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

static int threads_wanted = -1;

void verify_set_threads(int threads)
{
    threads_wanted = threads > DIGEST_KINDS ? DIGEST_KINDS : threads;
}

// One image on its way through the digests. The reading thread fills the
// buffers in turn; each digest goes through them in the same order. A buffer is
// filled again once all three digests have had it. Every field but the
// buffers' bytes is guarded by lock.
struct Pipeline {
    std::mutex lock;
    std::condition_variable filled; // a buffer was filled, a digest let go, or the end
    std::condition_variable freed;  // all three digests are done with a buffer
    unsigned char *buf[VERIFY_BUFFERS];
    size_t len[VERIFY_BUFFERS];
    int readers_left[VERIFY_BUFFERS]; // digests still to go through the buffer
    uint64_t published;               // buffers filled so far
    Digest *digest[DIGEST_KINDS];
    uint64_t next[DIGEST_KINDS]; // the next buffer each digest takes
    bool busy[DIGEST_KINDS];     // a thread is adding a buffer to the digest
    bool ended;                  // no more buffers come
    bool abandoned;              // a read failed: the digests are not wanted
};

// Adds buffers to digests while there are any to add; any thread takes any
// digest that no other thread holds, the one furthest behind first (on a tie
// MD5 and SHA-1, the slower ones, before CRC32). With wait, waits for more
// buffers until the end; without, returns once none is left to take.
static void digest_buffers(Pipeline &p, bool wait)
{
    static const int ORDER[DIGEST_KINDS] = {DIGEST_MD5, DIGEST_SHA1, DIGEST_CRC32};
    std::unique_lock<std::mutex> held(p.lock);
    for (;;) {
        if (p.abandoned)
            return;
        int k = -1;
        for (int i : ORDER)
            if (!p.busy[i] && p.next[i] < p.published && (k < 0 || p.next[i] < p.next[k]))
                k = i;
        if (k < 0) {
            if (!wait || p.ended)
                return;
            p.filled.wait(held);
            continue;
        }
        size_t slot = (size_t)(p.next[k] % VERIFY_BUFFERS);
        p.busy[k] = true;
        held.unlock();
        digest_add(p.digest[k], p.buf[slot], p.len[slot]);
        held.lock();
        p.busy[k] = false;
        p.next[k]++;
        if (--p.readers_left[slot] == 0)
            p.freed.notify_one();
        p.filled.notify_all(); // the digest may be taken up by another thread
    }
}

// Progress while an image is read: on a terminal one line rewritten in
// place, elsewhere a line at each quarter. Small images show none. done: the
// bytes read so far, n of them by the last read.
static void verify_progress(const char *path, uint64_t done, uint64_t n, uint64_t total,
                            bool terminal)
{
    static const uint64_t SHOWN_FROM = 64ull << 20, STEP = 16ull << 20;
    if (total < SHOWN_FROM)
        return;
    if (terminal) {
        if (done / STEP != (done - n) / STEP || done == total)
            report_in_place(done == total, "reading %s: %" PRIu64 " of %" PRIu64 " MiB", path,
                            done >> 20, total >> 20);
    } else {
        for (uint64_t q = 1; q <= 4; q++) {
            uint64_t mark = total / 4 * q;
            if (done >= mark && done - n < mark)
                report_note("reading %s: %d%%", path, (int)(25 * q));
        }
    }
}

// The buffers, taken once and used for every image.
static unsigned char *buffers[VERIFY_BUFFERS];

static bool buffers_ready(void)
{
    for (unsigned char *&b : buffers)
        if (!b && !(b = new (std::nothrow) unsigned char[VERIFY_BUFFER]))
            return false;
    return true;
}

static void buffers_release(void)
{
    for (unsigned char *&b : buffers) {
        delete[] b;
        b = nullptr;
    }
}

// Readies p over the shared buffers with a fresh digest of each kind.
// Returns whether the digests could be made.
static bool pipeline_start(Pipeline &p)
{
    for (int i = 0; i < VERIFY_BUFFERS; i++) {
        p.buf[i] = buffers[i];
        p.len[i] = 0;
        p.readers_left[i] = 0;
    }
    p.published = 0;
    p.ended = p.abandoned = false;
    bool made = true;
    for (int k = 0; k < DIGEST_KINDS; k++) {
        p.digest[k] = digest_new(k);
        made = made && p.digest[k];
        p.next[k] = 0;
        p.busy[k] = false;
    }
    if (!made)
        for (Digest *d : p.digest)
            digest_free(d);
    return made;
}

// The digest threads, as many as asked for and the machine has cores; where
// a thread cannot be started, the others (or the reading thread) take its share.
static std::vector<std::thread> digest_threads(Pipeline &p)
{
    int wanted = threads_wanted;
    if (wanted < 0) {
        unsigned cores = std::thread::hardware_concurrency();
        wanted = cores == 0 ? 1 : cores < DIGEST_KINDS ? (int)cores : DIGEST_KINDS;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < wanted; i++) {
        try {
            threads.emplace_back(digest_buffers, std::ref(p), true);
        } catch (const std::system_error &) {
            break;
        }
    }
    return threads;
}

// Reads the image through the digests. Returns 0 with the fingerprints in
// *sums and the bytes read in *size, or the error number of the failure.
static int fingerprint(const char *path, ImageFile *f, uint64_t total, Digests *sums,
                       uint64_t *size)
{
    Pipeline p;
    if (!pipeline_start(p))
        return ENOMEM;
    std::vector<std::thread> threads = digest_threads(p);

    bool terminal = file_is_terminal(stderr);
    uint64_t done = 0;
    int err = 0;
    for (uint64_t seq = 0;; seq++) {
        size_t slot = (size_t)(seq % VERIFY_BUFFERS);
        {
            std::unique_lock<std::mutex> held(p.lock);
            p.freed.wait(held, [&] { return p.readers_left[slot] == 0; });
        }
        long long n = image_read(f, p.buf[slot], VERIFY_BUFFER);
        if (n < 0) {
            err = errno ? errno : EIO;
            break;
        }
        if (n == 0)
            break;
        {
            std::lock_guard<std::mutex> held(p.lock);
            p.len[slot] = (size_t)n;
            p.readers_left[slot] = DIGEST_KINDS;
            p.published++;
        }
        p.filled.notify_all();
        if (threads.empty())
            digest_buffers(p, false);
        done += (uint64_t)n;
        verify_progress(path, done, (uint64_t)n, total, terminal);
        if (n < VERIFY_BUFFER)
            break; // the end of the image
    }
    {
        std::lock_guard<std::mutex> held(p.lock);
        p.ended = true;
        p.abandoned = err != 0;
    }
    p.filled.notify_all();
    for (std::thread &t : threads)
        t.join();

    if (err) {
        for (Digest *d : p.digest)
            digest_free(d);
        return err;
    }
    for (Digest *d : p.digest)
        digest_end(d, sums);
    *size = done;
    return 0;
}

Verdict verify_image(const char *path)
{
    if (plat_unmatched_pattern(path)) {
        report_note("no file matches %s", path);
        return VERDICT_UNREADABLE;
    }
    uint64_t total = 0;
    ImageFile *f = image_open(path, &total);
    if (!f) {
        report(path, "%s", strerror(errno));
        return VERDICT_UNREADABLE;
    }
    Digests sums = {};
    uint64_t size = 0;
    int err = buffers_ready() ? fingerprint(path, f, total, &sums, &size) : ENOMEM;
    image_close(f);
    if (err) {
        report(path, "%s", strerror(err));
        return VERDICT_UNREADABLE;
    }

    message(">> Size: %" PRIu64 " bytes\n", size);
    print_fingerprints(sums);
    if (dat_count() == 0)
        return VERDICT_NOT_GOOD;
    DatImage image = {size, sums};
    int verdict = dat_check(&image);
    message(">> DAT: %s\n", dat_verdict_text());
    return verdict_of_dat(verdict);
}

Verdict verify_images(const char *const *paths, size_t count)
{
    Verdict worst = VERDICT_GOOD;
    for (size_t i = 0; i < count; i++) {
        if (count > 1)
            message(">> Image: %s\n", paths[i]);
        Verdict result = verify_image(paths[i]);
        if (result > worst)
            worst = result;
    }
    buffers_release();
    // Without a DAT nothing was judged: the status cannot say "verified".
    if (dat_count() == 0 && worst == VERDICT_NOT_GOOD)
        report_note("no DAT given, so only the fingerprints were made; status 1 means \"not "
                    "checked\" (--dat DAT checks them)");
    return worst;
}
