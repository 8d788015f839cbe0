#include "dumplog.h"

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
#include <cstring>
#include <ctime>
#include <sys/stat.h>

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

void dumplog_begin(void)
{
    saved_bytes = frames_saved = frames_resent = 0;
    started_ms = plat_now_ms();
    started_at = time(nullptr);
    struct stat st;
    start_offset = c_Path && stat(c_Path, &st) == 0 ? (long long)st.st_size : 0;
    const char *port = fthandle ? ftdi_port_path(fthandle) : nullptr;
    snprintf(port_name, sizeof port_name, "%s", port ? port : "unknown");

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

void dumplog_saved(const unsigned char *data, uint32_t len)
{
    saved_bytes += len;
    frames_saved++;
    crc = crc32(crc, data, len);
    EVP_DigestUpdate(md5, data, len);
    EVP_DigestUpdate(sha1, data, len);
}

void dumplog_resent(void)
{
    frames_resent++;
}

// Hexadecimal of a finished digest, lower case; hex holds 2 * EVP_MAX_MD_SIZE + 1.
static void hex_digest(EVP_MD_CTX *ctx, char *hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    for (unsigned int i = 0; i < n; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    hex[2 * n] = '\0';
}

static void append_record(bool reached_end_frame, int sync_error, double seconds,
                          const char *crc_hex, const char *md5_hex, const char *sha1_hex)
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
        fprintf(log, "crc32: %s\nmd5: %s\nsha1: %s\n", crc_hex, md5_hex, sha1_hex);
    if (sync_error == 0)
        fprintf(log, "synced: yes\n");
    else if (sync_error > 0)
        fprintf(log, "synced: no (%s)\n", strerror(sync_error));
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
    char crc_hex[9];
    snprintf(crc_hex, sizeof crc_hex, "%08lx", (unsigned long)crc);
    char md5_hex[2 * EVP_MAX_MD_SIZE + 1], sha1_hex[2 * EVP_MAX_MD_SIZE + 1];
    hex_digest(md5, md5_hex);
    hex_digest(sha1, sha1_hex);

    printf(">> Saved: %" PRIu64 " bytes; frames accepted: %" PRIu64 ", sent again: %" PRIu64 "\n",
           saved_bytes, frames_saved, frames_resent);
    printf(">> Time: %.1f s, %.2f MiB/s\n", seconds, rate);
    printf(">> End frame: %s\n", reached_end_frame ? "received" : "not received, image incomplete");
    if (saved_bytes > 0) {
        printf(">> CRC32: %s\n", crc_hex);
        printf(">> MD5: %s\n", md5_hex);
        printf(">> SHA-1: %s\n", sha1_hex);
    }
    append_record(reached_end_frame, sync_error, seconds, crc_hex, md5_hex, sha1_hex);
}
