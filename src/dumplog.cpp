#include "dumplog.h"

#include "adapter_list.h"
#include "dat.h"
#include "dat_verdict.h"
#include "device.h"
#include "digests.h"
#include "files.h"
#include "fingerprints.h"
#include "message.h"
#include "output.h"
#include "platform.h"
#include "report.h"
#include "version.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

static uint64_t saved_bytes;
static uint64_t frames_saved;
static uint64_t frames_resent;
static uint64_t started_ms;
static uint64_t start_offset;
static time_t started_at;
static char port_name[256];
static char usb_path[64];
static Verdict last_verdict;
static bool never_began;

void dumplog_begin(void)
{
    saved_bytes = frames_saved = frames_resent = 0;
    never_began = false;
    started_ms = plat_now_ms();
    started_at = time(nullptr);
    if (!c_Path || !file_size_at(c_Path, &start_offset))
        start_offset = 0;
    if (start_offset > 0)
        report(c_Path,
               "already holds %" PRIu64 " bytes; this dump is appended after them, so the file "
               "will not be the disc's image (a new file name gives a clean one)",
               start_offset);
    const char *port = fthandle ? ftdi_port_path(fthandle) : nullptr;
    snprintf(port_name, sizeof port_name, "%s", port ? port : "unknown");
    // Which socket, so that a user with several consoles can tell later which
    // console made which image.
    const char *usb = fthandle ? adapter_usb_path(fthandle) : nullptr;
    snprintf(usb_path, sizeof usb_path, "%s", usb ? usb : "unknown");

    digests_begin();
}

void dumplog_saved(const unsigned char *data, uint32_t len)
{
    saved_bytes += len;
    frames_saved++;
    digests_add(data, len);
}

uint64_t dumplog_saved_bytes(void)
{
    return saved_bytes;
}

void dumplog_resent(void)
{
    frames_resent++;
}

// "YYYY-MM-DD HH:MM:SS +hhmm" in local time. The offset is worked out here
// rather than with strftime's %z, which some C libraries print as a zone name.
static void format_date(time_t t, char *out, size_t size)
{
    struct tm local = *localtime(&t);
    struct tm utc = *gmtime(&t);
    long days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year) // the two sides of a new year
        days = local.tm_year > utc.tm_year ? 1 : -1;
    long minutes =
        days * 24 * 60 + (local.tm_hour - utc.tm_hour) * 60 + (local.tm_min - utc.tm_min);
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0)
        minutes = -minutes;
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(out, size, "%s %c%02ld%02ld", date, sign, minutes / 60, minutes % 60);
}

// What a record failure says of the image, from how the dump ended and its
// sync (as dumplog_end takes it).
static const char *image_state(bool reached_end_frame, int sync_error)
{
    if (sync_error < 0)
        return "the dump saved nothing to the image";
    if (reached_end_frame)
        return sync_error == 0 ? "the image is complete and synced"
                               : "the image is complete but not synced";
    return sync_error == 0 ? "the image is incomplete; what it holds is synced"
                           : "the image is incomplete and not synced";
}

// Appends the record entry. ended: how the dump ended; synced: the words of
// the "synced:" line, or null for none; image: what a failure to write the
// record says of the image; verdict: the DAT verdict's words, or null.
static void append_record(const char *ended, const char *synced, const char *image, double seconds,
                          const Digests &sums, const char *verdict)
{
    const std::string record_path = std::string(c_Path) + ".log";
    const char *path = record_path.c_str();
    FILE *log = file_open(path, "a");
    if (!log) {
        report(path, "cannot write the dump record: %s; %s", strerror(errno), image);
        return;
    }
    char when[64];
    format_date(started_at, when, sizeof when);
    fprintf(log,
            "dump: %s\n"
            "version: trawler %s\n"
            "port: %s\n"
            "usb path: %s\n"
            "offset: %" PRIu64 "\n"
            "bytes: %" PRIu64 "\n"
            "frames: %" PRIu64 "\n"
            "resent: %" PRIu64 "\n"
            "seconds: %.3f\n"
            "ended: %s\n",
            when, TRAWLER_VERSION, port_name, usb_path, start_offset, saved_bytes, frames_saved,
            frames_resent, seconds, ended);
    char crc[FINGERPRINT_TEXT], md5[FINGERPRINT_TEXT], sha1[FINGERPRINT_TEXT];
    if (saved_bytes > 0)
        fprintf(log, "crc32: %s\nmd5: %s\nsha1: %s\n", fingerprint_hex(sums, DIGEST_HAS_CRC32, crc),
                fingerprint_hex(sums, DIGEST_HAS_MD5, md5),
                fingerprint_hex(sums, DIGEST_HAS_SHA1, sha1));
    if (synced)
        fprintf(log, "synced: %s\n", synced);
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
    // Syncing hands over what is still buffered first, so a full disk shows
    // here; an earlier failed write is the rest.
    int sync_error = plat_sync_file(log);
    int err = sync_error ? sync_error : ferror(log) ? EIO : 0;
    if (fclose(log) != 0 && !err)
        err = errno ? errno : EIO;
    if (err)
        report(path, "cannot write the dump record: %s; %s", strerror(err), image);
}

// Judges size bytes with these fingerprints against the loaded DATs.
static int judge(uint64_t size, const Digests &sums)
{
    DatImage image = {size, sums};
    return dat_check(&image);
}

void dumplog_end(bool reached_end_frame, int sync_error)
{
    double seconds = (double)(plat_now_ms() - started_ms) / 1000.0;
    double rate = seconds > 0 ? (double)saved_bytes / 1048576.0 / seconds : 0.0;
    Digests sums;
    digests_end(&sums);

    message(">> Saved: %" PRIu64 " bytes; frames accepted: %" PRIu64 ", sent again: %" PRIu64 "\n",
            saved_bytes, frames_saved, frames_resent);
    message(">> Time: %.1f s, %.2f MiB/s\n", seconds, rate);
    message(">> End frame: %s\n",
            reached_end_frame ? "received" : "not received, image incomplete");
    if (saved_bytes > 0)
        print_fingerprints(sums);
    // Only a whole dump can be judged. It is judged by its own bytes; where
    // the file held bytes before it, a match is this dump's and not the
    // file's, and the line says so.
    std::string verdict;
    last_verdict = reached_end_frame && start_offset == 0 ? VERDICT_GOOD : VERDICT_NOT_GOOD;
    if (reached_end_frame && dat_count() > 0) {
        int result = judge(saved_bytes, sums);
        if (result == DAT_VERIFIED && start_offset > 0) {
            verdict = std::string("this dump matches ") + dat_verdict_names() + ", but " + c_Path +
                      " also holds " + std::to_string(start_offset) +
                      " earlier bytes, so the file is not that image";
        } else {
            verdict = dat_verdict_text();
        }
        if (last_verdict == VERDICT_GOOD)
            last_verdict = verdict_of_dat(result);
        message(">> DAT: %s\n", verdict.c_str());
    }
    // The earlier bytes, said at the start on standard error, are said again
    // here, where the user reads the result: the fingerprints are this dump's,
    // the file is more than that. A DAT verdict that says so already is enough.
    if (start_offset > 0 && verdict.find(" earlier bytes, ") == std::string::npos) {
        if (saved_bytes > 0)
            message(">> File: the fingerprints are this dump's, but %s also holds %" PRIu64
                    " earlier bytes, so the file is not the image\n",
                    c_Path, start_offset);
        else
            message(">> File: %s holds %" PRIu64 " earlier bytes and nothing of this dump\n",
                    c_Path, start_offset);
    }
    // Nothing went out and nothing came: there is no dump to record.
    if (never_began)
        return;
    char synced[160] = "yes";
    if (sync_error > 0)
        snprintf(synced, sizeof synced, "no (%s)", strerror(sync_error));
    append_record(reached_end_frame ? "end frame" : "incomplete",
                  sync_error >= 0 ? synced : nullptr, image_state(reached_end_frame, sync_error),
                  seconds, sums, verdict.empty() ? nullptr : verdict.c_str());
}

void dumplog_never_began(void)
{
    never_began = true;
}

void dumplog_interrupted(void)
{
    double seconds = (double)(plat_now_ms() - started_ms) / 1000.0;
    Digests sums;
    digests_end(&sums);
    append_record("interrupted", "no (interrupted)", "the image is incomplete and not synced",
                  seconds, sums, nullptr);
    uint64_t held = 0;
    const char *image = c_Path ? c_Path : "the image";
    if (c_Path && file_size_at(c_Path, &held))
        report_note("interrupted: %" PRIu64
                    " bytes of this dump saved in %s (the file now holds %" PRIu64
                    " bytes); the image is incomplete",
                    saved_bytes, image, held);
    else if (saved_bytes > 0) // the file or its folder removed since
        report_note("interrupted: %s cannot be found (%s); the %" PRIu64
                    " bytes this dump saved there went with it",
                    image, strerror(errno), saved_bytes);
    else
        report_note("interrupted before this dump saved anything; %s cannot be found (%s)", image,
                    strerror(errno));
}

Verdict dumplog_last_verdict(void)
{
    return last_verdict;
}
