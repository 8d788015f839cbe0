// The summary after each dump and the record beside the image.
#include "dat.h"
#include "device.h"
#include "dumplog.h"
#include "output.h"
#include "remote.h"
#include "sums.h"
#include "tool_test.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

using namespace kit::tool;

namespace {

class DumpLogTest : public ToolTest {
protected:
    // Runs one dump and returns only its summary lines.
    std::string summary_of_dump(RemoteUnit &unit)
    {
        unit.start();
        testing::internal::CaptureStdout();
        waitForDumpData();
        std::string out = testing::internal::GetCapturedStdout();
        std::string done = "\n>> Dumping done!\n";
        size_t at = out.find(done);
        return at == std::string::npos ? "(no closing line)" : out.substr(at + done.size());
    }
};

TEST_F(DumpLogTest, SummaryGivesTheKnownFingerprintsOfAbc)
{
    // Both frames are short: each waits 40 ms on the fake clock for a stray byte.
    RemoteUnit unit{{make_frame({'a', 'b', 'c'}), end_frame()}};
    EXPECT_EQ(summary_of_dump(unit), ">> Saved: 3 bytes; frames accepted: 1, sent again: 0\n"
                                     ">> Time: 0.1 s, 0.00 MiB/s\n"
                                     ">> End frame: received\n"
                                     ">> CRC32: 352441c2\n"
                                     ">> MD5: 900150983cd24fb0d6963f7d28e17f72\n"
                                     ">> SHA-1: a9993e364706816aba3e25717850c26c9cd0d89d\n");
}

TEST_F(DumpLogTest, FingerprintsOfADumpWithResentFramesAreThoseOfTheImage)
{
    Bytes image = pattern(5 * FRAME_PAYLOAD_MAX + 12345, 3);
    RemoteUnit unit{frames_of(image)};
    Bytes bad = unit.frames[2];
    bad[4] ^= 1;
    unit.first_sending[2] = bad;
    unit.first_sending[4] = make_frame_with_length(FRAME_PAYLOAD_MAX + 1, {});

    const kit::Sums sums = kit::sums_of(image);
    // Two rejections: the fake clock moves on by their one-second waits, and
    // by the end frame's 40 ms wait for a stray byte.
    std::string expected = ">> Saved: " + std::to_string(image.size()) +
                           " bytes; frames accepted: 6, sent again: 2\n"
                           ">> Time: 2.0 s, 0.15 MiB/s\n"
                           ">> End frame: received\n"
                           ">> CRC32: " +
                           sums.crc32 + "\n>> MD5: " + sums.md5 + "\n>> SHA-1: " + sums.sha1 + "\n";
    EXPECT_EQ(summary_of_dump(unit), expected);
    EXPECT_EQ(read_bytes(c_Path), image);
}

TEST_F(DumpLogTest, NothingSavedMeansNoFingerprints)
{
    RemoteUnit unit{{end_frame()}};
    EXPECT_EQ(summary_of_dump(unit), ">> Saved: 0 bytes; frames accepted: 0, sent again: 0\n"
                                     ">> Time: 0.0 s, 0.00 MiB/s\n"
                                     ">> End frame: received\n");
    EXPECT_FALSE(std::filesystem::exists(c_Path));
}

// The record of a dump that saved nothing says so, with no fingerprints of
// an empty image that could be taken for the disc's.
TEST_F(DumpLogTest, NothingSavedMeansNoFingerprintsInTheRecordEither)
{
    RemoteUnit unit{{end_frame()}};
    summary_of_dump(unit);
    const std::string log = read_file(std::string(c_Path) + ".log");
    EXPECT_NE(log.find("\nbytes: 0\n"), std::string::npos) << log;
    for (const char *line : {"\ncrc32: ", "\nmd5: ", "\nsha1: "})
        EXPECT_EQ(log.find(line), std::string::npos) << line << " in\n" << log;
}

TEST_F(DumpLogTest, IncompleteDumpSaysSo)
{
    RemoteUnit unit{{make_frame({1, 2})}}; // then the link falls silent
    std::string summary = summary_of_dump(unit);
    EXPECT_NE(summary.find(">> End frame: not received, image incomplete\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find(">> Saved: 2 bytes; frames accepted: 1, sent again: 0\n"),
              std::string::npos);
}

// The records in the log beside the image, as lists of "key: value" lines.
std::vector<std::map<std::string, std::string>> records(const std::string &text)
{
    std::vector<std::map<std::string, std::string>> all(1);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            all.emplace_back();
            continue;
        }
        size_t colon = line.find(": ");
        all.back()[line.substr(0, colon)] =
            colon == std::string::npos ? "" : line.substr(colon + 2);
    }
    if (all.back().empty())
        all.pop_back();
    return all;
}

TEST_F(DumpLogTest, EachDumpAppendsARecordBesideTheImage)
{
    RemoteUnit first{{make_frame({'a', 'b', 'c'}), end_frame()}};
    fake_adapter::usb_path = "1-2.3";
    summary_of_dump(first);
    fake_adapter::usb_path.clear(); // a port that is no USB adapter
    Bytes second_payload = pattern(70000, 9);
    RemoteUnit second{frames_of(second_payload)};
    second.frames.pop_back(); // no end frame this time
    Bytes bad = second.frames[0];
    bad[5] ^= 1;
    second.first_sending[0] = bad;
    summary_of_dump(second);

    auto log = records(read_file(std::string(c_Path) + ".log"));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["offset"], "0");
    EXPECT_EQ(log[0]["bytes"], "3");
    EXPECT_EQ(log[0]["frames"], "1");
    EXPECT_EQ(log[0]["resent"], "0");
    EXPECT_EQ(log[0]["ended"], "end frame");
    EXPECT_EQ(log[0]["sha1"], "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(log[0]["md5"], "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(log[0]["crc32"], "352441c2");
    EXPECT_EQ(log[0]["port"], "/dev/ttyFAKE0");
    EXPECT_EQ(log[0]["usb path"], "1-2.3");
    EXPECT_EQ(log[1]["usb path"], "unknown");
    EXPECT_EQ(log[0]["version"].rfind("trawler ", 0), 0u);
    EXPECT_FALSE(log[0]["dump"].empty());

    EXPECT_EQ(log[1]["offset"], "3");
    EXPECT_EQ(log[1]["bytes"], "70000");
    EXPECT_EQ(log[1]["frames"], "2");
    EXPECT_EQ(log[1]["resent"], "1");
    EXPECT_EQ(log[1]["ended"], "incomplete");
    EXPECT_EQ(log[1]["sha1"], kit::sums_of(second_payload).sha1);

    // The image holds the payloads and nothing of the records.
    Bytes image = {'a', 'b', 'c'};
    image.insert(image.end(), second_payload.begin(), second_payload.end());
    EXPECT_EQ(read_bytes(c_Path), image);
}

// A dump that the DAT verifies, appended to a file that already held bytes:
// the match is the dump's, not the file's, and neither the summary, the
// record nor the exit status calls the file verified.
TEST_F(DumpLogTest, AVerifiedDumpAppendedToEarlierBytesDoesNotVerifyTheFile)
{
    const std::string dat = "<?xml version=\"1.0\"?>\n<datafile>\n<game name=\"Sample "
                            "Disc\"><rom name=\"s.iso\" size=\"3\" "
                            "sha1=\"a9993e364706816aba3e25717850c26c9cd0d89d\"/></game>\n"
                            "</datafile>\n";
    struct Unload {
        ~Unload() { dat_reset(); }
    } unload;
    ASSERT_TRUE(dat_load_memory("test.dat", dat.data(), dat.size()));
    struct {
        size_t held; // bytes in the file before the dump
        const char *verdict;
        Verdict of_file;
    } cases[] = {
        {0, "verified: Sample Disc", VERDICT_GOOD},
        {1000,
         "this dump matches Sample Disc, but {FILE} also holds 1000 earlier bytes, so the "
         "file is not that image",
         VERDICT_NOT_GOOD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.held);
        std::filesystem::remove(std::string(c_Path) + ".log");
        {
            std::ofstream f(c_Path, std::ios::binary | std::ios::trunc);
            f << std::string(c.held, 'x');
        }
        std::string verdict = c.verdict;
        if (verdict.find("{FILE}") != std::string::npos)
            verdict.replace(verdict.find("{FILE}"), 6, c_Path);
        RemoteUnit unit{{make_frame({'a', 'b', 'c'}), end_frame()}};
        std::string summary = summary_of_dump(unit);
        EXPECT_TRUE(summary.ends_with(">> DAT: " + verdict + "\n")) << summary;
        EXPECT_EQ(dumplog_last_verdict(), c.of_file);
        auto log = records(read_file(std::string(c_Path) + ".log"));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["verdict"], verdict);
        EXPECT_EQ(log[0]["offset"], std::to_string(c.held));
    }
}

// The record's date carries the numeric UTC offset of the local zone, worked
// out by our code. The zones are POSIX TZ strings, which need no zone data:
// a zone name on a machine without it would silently mean UTC.
TEST_F(DumpLogTest, RecordDateHasTheNumericUtcOffset)
{
    const char *saved = getenv("TZ");
    std::string saved_tz = saved ? saved : "";
    // Whole, half and three-quarter hours, both sides of UTC, out to where
    // local time is a day away from UTC's.
    struct {
        const char *tz;
        const char *offset;
    } const zones[] = {
        {"UTC0", "+0000"},         {"<+01>-1", "+0100"},       {"<-0330>3:30", "-0330"},
        {"<+0530>-5:30", "+0530"}, {"<+1245>-12:45", "+1245"}, {"<-08>8", "-0800"},
        {"<+14>-14", "+1400"},     {"<-12>12", "-1200"},
    };
    for (const auto &zone : zones) {
        SCOPED_TRACE(zone.tz);
        setenv("TZ", zone.tz, 1);
        tzset();
        std::filesystem::remove(std::string(c_Path) + ".log");
        RemoteUnit unit{{make_frame({'a'}), end_frame()}};
        summary_of_dump(unit);

        std::string date = records(read_file(std::string(c_Path) + ".log"))[0]["dump"];
        ASSERT_EQ(date.size(), 25u) << date;
        EXPECT_EQ(date.substr(20), zone.offset) << date;
    }
    if (saved)
        setenv("TZ", saved_tz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// The end of a dump syncs the image to the disk and then the record, once per
// dump and never per frame; a failing sync is an "Error: " line and the
// record says so.
TEST_F(DumpLogTest, ImageThenRecordSyncedOncePerDump)
{
    const std::string image = c_Path, record = image + ".log";
    struct {
        const char *name;
        bool frames;                 // the dump saves three frames, else none
        std::deque<int> sync_errors; // of the syncs in turn
        std::vector<std::string> synced;
        const char *error_before_done; // printed before the closing line, or null
        const char *error_after_summary;
        const char *record_says; // the record's "synced" line, or null for none
        const char *err_says;    // what standard error ends with, or null for nothing
    } cases[] = {
        {"BothSynced", true, {}, {image, record}, nullptr, nullptr, "yes", nullptr},
        {"ImageSyncFails",
         true,
         {EIO},
         {image, record},
         "Error: Problem syncing file\n",
         nullptr,
         "no (Input/output error)",
         ": Input/output error\n"},
        // The record's own failure is no image failure: standard error alone
        // tells it, with the image's state.
        {"RecordSyncFails",
         true,
         {0, ENOSPC},
         {image, record},
         nullptr,
         nullptr,
         "yes",
         ".log: cannot write the dump record: No space left on device; the image is complete and "
         "synced\n"},
        {"NothingSavedOnlyTheRecord", false, {}, {record}, nullptr, nullptr, nullptr, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake_adapter::reset();
        fake_platform::reset();
        std::filesystem::remove(image);
        std::filesystem::remove(record);
        fake_platform::sync_errors = c.sync_errors;
        Bytes payload = pattern(3 * FRAME_PAYLOAD_MAX, 4);
        RemoteUnit unit{c.frames ? frames_of(payload) : std::vector<Bytes>{end_frame()}};
        unit.start();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        waitForDumpData();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(fake_platform::synced, c.synced);
        std::string done = "\n>> Dumping done!\n";
        size_t at = out.find(done);
        ASSERT_NE(at, std::string::npos) << out;
        std::string before = out.substr(0, at), after = out.substr(at + done.size());
        EXPECT_EQ(before.find("Error: ") != std::string::npos, c.error_before_done != nullptr)
            << out;
        if (c.error_before_done) {
            EXPECT_EQ(before.substr(before.size() - strlen(c.error_before_done)),
                      c.error_before_done);
        }
        if (c.error_after_summary) {
            EXPECT_EQ(after.substr(after.size() - strlen(c.error_after_summary)),
                      c.error_after_summary);
        } else {
            EXPECT_EQ(after.find("Error: "), std::string::npos) << out;
        }
        if (c.err_says) {
            EXPECT_TRUE(err.ends_with(c.err_says)) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        auto log = records(read_file(record));
        ASSERT_EQ(log.size(), 1u);
        if (c.record_says) {
            EXPECT_EQ(log[0]["synced"], c.record_says);
        } else {
            EXPECT_EQ(log[0].count("synced"), 0u);
        }
    }
}

} // namespace
