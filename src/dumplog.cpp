#include "dumplog.h"

#include "dat.h"
#include "device.h"
#include "menu.h"
#include "platform.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TRAWLER_VERSION
#define TRAWLER_VERSION "unknown"
#endif

static uint64_t saved_bytes;
static uint64_t frames_saved;
static uint64_t frames_resent;
static uint64_t started_ms;
static long long start_offset;
static time_t started_at;
static char port_name[256];
static uLong crc;
static EVP_MD_CTX *md5;
static EVP_MD_CTX *sha1;

// The fingerprints start afresh.
static void digests_start(void)
{
    crc = crc32(0L, Z_NULL, 0);
    // The digests need no configuration file, and reading one costs memory.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (!md5)
        md5 = EVP_MD_CTX_new();
    if (!sha1)
        sha1 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
}

static void digests_add(const unsigned char *data, size_t len)
{
    crc = crc32_z(crc, data, len);
    EVP_DigestUpdate(md5, data, len);
    EVP_DigestUpdate(sha1, data, len);
}

// The fingerprints as printed, lower-case hex.
struct Hex {
    char crc[9];
    char md5[2 * 16 + 1];
    char sha1[2 * 20 + 1];
};

static void to_hex(const unsigned char *bytes, size_t n, char *hex)
{
    for (size_t i = 0; i < n; i++)
        snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    hex[2 * n] = '\0';
}

// Finishes the fingerprints, in hex.
static void digests_finish(Hex *hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    snprintf(hex->crc, sizeof hex->crc, "%08lx", (unsigned long)crc);
    EVP_DigestFinal_ex(md5, digest, &n);
    to_hex(digest, n, hex->md5);
    EVP_DigestFinal_ex(sha1, digest, &n);
    to_hex(digest, n, hex->sha1);
}

// Judges size bytes with these fingerprints against the loaded DATs.
static int judge(uint64_t size, const Hex *hex)
{
    DatImage image = {size, hex->crc, hex->md5, hex->sha1};
    return dat_check(&image);
}

static void print_fingerprints(const Hex *hex)
{
    printf(">> CRC32: %s\n", hex->crc);
    printf(">> MD5: %s\n", hex->md5);
    printf(">> SHA-1: %s\n", hex->sha1);
}

void dumplog_begin(void)
{
    saved_bytes = frames_saved = frames_resent = 0;
    started_ms = plat_now_ms();
    started_at = time(nullptr);
    struct stat st;
    start_offset = c_Path && stat(c_Path, &st) == 0 ? (long long)st.st_size : 0;
    const char *port = fthandle ? ftdi_port_path(fthandle) : nullptr;
    snprintf(port_name, sizeof port_name, "%s", port ? port : "unknown");
    digests_start();
}

void dumplog_saved(const unsigned char *data, uint32_t len)
{
    saved_bytes += len;
    frames_saved++;
    digests_add(data, len);
}

void dumplog_resent(void)
{
    frames_resent++;
}

// verdict: the DAT verdict's words, or null when there is none.
static void append_record(bool reached_end_frame, int sync_error, double seconds, const Hex *hex,
                          const char *verdict)
{
    char path[PATH_MAX];
    if (snprintf(path, sizeof path, "%s.log", c_Path) >= (int)sizeof path) {
        fprintf(stderr, "trawler: %s.log: cannot write the dump record: name too long\n", c_Path);
        return;
    }
    FILE *log = fopen(path, "a");
    if (!log) {
        fprintf(stderr, "trawler: %s: cannot write the dump record: %s\n", path, strerror(errno));
        return;
    }
    char when[64];
    struct tm local;
    localtime_r(&started_at, &local);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
    fprintf(log,
            "dump: %s\n"
            "version: trawler %s\n"
            "port: %s\n"
            "offset: %lld\n"
            "bytes: %" PRIu64 "\n"
            "frames: %" PRIu64 "\n"
            "resent: %" PRIu64 "\n"
            "seconds: %.3f\n"
            "ended: %s\n",
            when, TRAWLER_VERSION, port_name, start_offset, saved_bytes, frames_saved,
            frames_resent, seconds, reached_end_frame ? "end frame" : "incomplete");
    if (saved_bytes > 0)
        fprintf(log, "crc32: %s\nmd5: %s\nsha1: %s\n", hex->crc, hex->md5, hex->sha1);
    if (sync_error == 0)
        fprintf(log, "synced: yes\n");
    else if (sync_error > 0)
        fprintf(log, "synced: no (%s)\n", strerror(sync_error));
    for (size_t i = 0; i < dat_count(); i++) {
        const char *name = *dat_name(i) ? dat_name(i) : "(no name)";
        if (*dat_version(i))
            fprintf(log, "dat: %s, version %s\n", name, dat_version(i));
        else
            fprintf(log, "dat: %s\n", name);
    }
    if (verdict)
        fprintf(log, "verdict: %s\n", verdict);
    fprintf(log, "\n");
    int record_sync_error = plat_sync_file(log);
    if (record_sync_error) {
        printf("Error: Problem syncing file\n");
        fprintf(stderr, "trawler: %s: %s\n", path, strerror(record_sync_error));
    }
    if (fclose(log) != 0)
        fprintf(stderr, "trawler: %s: cannot write the dump record: %s\n", path, strerror(errno));
}

void dumplog_end(bool reached_end_frame, int sync_error)
{
    double seconds = (double)(plat_now_ms() - started_ms) / 1000.0;
    double rate = seconds > 0 ? (double)saved_bytes / 1048576.0 / seconds : 0.0;
    Hex hex;
    digests_finish(&hex);

    printf(">> Saved: %" PRIu64 " bytes; frames accepted: %" PRIu64 ", sent again: %" PRIu64 "\n",
           saved_bytes, frames_saved, frames_resent);
    printf(">> Time: %.1f s, %.2f MiB/s\n", seconds, rate);
    printf(">> End frame: %s\n", reached_end_frame ? "received" : "not received, image incomplete");
    if (saved_bytes > 0)
        print_fingerprints(&hex);
    // Only a whole dump can be judged; it is judged by its own bytes, not
    // the whole file, which may hold earlier dumps too.
    const char *verdict = nullptr;
    if (reached_end_frame && dat_count() > 0) {
        judge(saved_bytes, &hex);
        verdict = dat_verdict_text();
        printf(">> DAT: %s\n", verdict);
    }
    append_record(reached_end_frame, sync_error, seconds, &hex, verdict);
}

// Progress while an image is read: on a terminal one line rewritten in
// place, elsewhere a line at each quarter. Small images show none.
static void verify_progress(const char *path, uint64_t done, uint64_t total, bool terminal)
{
    static const uint64_t SHOWN_FROM = 64ull << 20, STEP = 16ull << 20;
    if (total < SHOWN_FROM)
        return;
    if (terminal) {
        if (done % STEP == 0 || done == total)
            fprintf(stderr, "\rtrawler: reading %s: %" PRIu64 " of %" PRIu64 " MiB%s", path,
                    done >> 20, total >> 20, done == total ? "\n" : "");
    } else {
        for (uint64_t q = 1; q <= 4; q++) {
            uint64_t mark = total / 4 * q;
            if (done >= mark && done - DUMPLOG_VERIFY_CHUNK < mark)
                fprintf(stderr, "trawler: reading %s: %d%%\n", path, (int)(25 * q));
        }
    }
}

int dumplog_verify(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "trawler: %s: %s\n", path, strerror(errno));
        return 2;
    }
    struct stat st;
    int statted = fstat(fileno(f), &st);
    if (statted != 0 || S_ISDIR(st.st_mode)) {
        fprintf(stderr, "trawler: %s: %s\n", path, strerror(statted != 0 ? errno : EISDIR));
        fclose(f);
        return 2;
    }
    unsigned char *buf = (unsigned char *)malloc(DUMPLOG_VERIFY_CHUNK);
    if (!buf) {
        fprintf(stderr, "trawler: %s: out of memory\n", path);
        fclose(f);
        return 2;
    }
    bool terminal = isatty(fileno(stderr));
    uint64_t total = (uint64_t)st.st_size, done = 0;
    digests_start();
    size_t n;
    while ((n = fread(buf, 1, DUMPLOG_VERIFY_CHUNK, f)) > 0) {
        digests_add(buf, n);
        done += n;
        verify_progress(path, done, total, terminal);
    }
    int err = ferror(f) ? errno : 0;
    free(buf);
    fclose(f);
    if (err) {
        fprintf(stderr, "trawler: %s: %s\n", path, strerror(err));
        return 2;
    }

    Hex hex;
    digests_finish(&hex);
    printf(">> Size: %" PRIu64 " bytes\n", done);
    print_fingerprints(&hex);
    if (dat_count() == 0)
        return 1;
    int verdict = judge(done, &hex);
    printf(">> DAT: %s\n", dat_verdict_text());
    return verdict == DAT_VERIFIED ? 0 : 1;
}
