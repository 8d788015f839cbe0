// The remote protocol: commands and replies, and the dump receive loop with
// its checks, acknowledgements, output file and mended failure handling.
#include "device.h"
#include "interrupts.h"
#include "output.h"
#include "remote.h"
#include "tool_test.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

using fake_adapter::Call;
using namespace kit::tool;

namespace {

// What the dump loop gave: whether it ended with the end frame, and its
// standard output and error.
struct LoopRun {
    bool ended;
    std::string out, err;
};

LoopRun run_dump_loop()
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool ended = waitForDumpData();
    std::string out = testing::internal::GetCapturedStdout();
    return LoopRun{ended, out, testing::internal::GetCapturedStderr()};
}

class RemoteTest : public ToolTest {
protected:
    // Runs the dump loop, whose fakes pause it once: both frames are saved
    // in order, once each, nothing is asked for again, nothing goes to
    // standard error.
    void expect_two_frames_across_a_pause(const Bytes &first, const Bytes &second,
                                          const bool &resumed)
    {
        auto [ended, out, err] = run_dump_loop();
        EXPECT_TRUE(ended) << out << err;
        EXPECT_TRUE(resumed);
        EXPECT_EQ(err, "");
        Bytes both = first;
        both.insert(both.end(), second.begin(), second.end());
        EXPECT_EQ(read_bytes(c_Path), both);
        EXPECT_NE(out.find("frames accepted: 2, sent again: 0\n"), std::string::npos) << out;
    }
};

// The second's wait after a rejection, in quarters that look at a request to stop.
const std::vector<unsigned> ONE_SECOND(4, 250), TWO_SECONDS(8, 250);

TEST(ReadBELong, MostSignificantByteFirst)
{
    struct {
        uint8_t bytes[4];
        uint32_t value;
    } cases[] = {
        {{0, 0, 0, 0}, 0},
        {{0, 0, 0, 1}, 1},
        {{0, 0, 0xF7, 0xB8}, 63416},
        {{0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
    };
    for (auto &c : cases)
        EXPECT_EQ(readbelong(c.bytes), c.value);
}

TEST_F(RemoteTest, SendCmd2USBWritesTheLowByte)
{
    EXPECT_EQ(sendCmd2USB(0x1F4), XFER_COMPLETE);
    EXPECT_EQ(fake_adapter::written, Bytes{0xF4});
}

// Without limit, in quarter-second reads that look at a request to stop.
TEST_F(RemoteTest, WaitForResponseWaitsWithoutLimitAndFiltersTheReply)
{
    const unsigned char replies[2] = {REPLY_OK, REPLY_RETRY};
    struct {
        std::vector<fake_adapter::Step> link;
        int expected;
    } cases[] = {
        {{fake_adapter::bytes_step({0xF0})}, 0xF0},     {{fake_adapter::bytes_step({0xF1})}, 0xF1},
        {{fake_adapter::bytes_step({0x55})}, 0},        {{fake_adapter::bytes_step({0x00})}, 0},
        {{fake_adapter::failure_step(FT_IO_ERROR)}, 0},
    };
    for (auto &c : cases) {
        fthandle = fake_adapter::handle();
        fake_adapter::reset();
        fake_adapter::link.assign(c.link.begin(), c.link.end());
        testing::internal::CaptureStdout();
        EXPECT_EQ(waitForResponse(replies, 2), c.expected);
        testing::internal::GetCapturedStdout();
        ASSERT_GE(fake_adapter::calls.size(), 2u);
        EXPECT_EQ(fake_adapter::calls[0], (Call{"FT_SetTimeouts", {250, 0}}));
        EXPECT_EQ(fake_adapter::calls[1], (Call{"FT_Read", {1}}));
    }
}

// A reply wait has no limit: reads that bring nothing do not end it.
TEST_F(RemoteTest, WaitForResponseOutlastsReadsThatBringNothing)
{
    for (int i = 0; i < 3; i++)
        fake_adapter::push_timeout();
    fake_adapter::push_bytes({REPLY_RETRY});
    const unsigned char replies[2] = {REPLY_OK, REPLY_RETRY};
    EXPECT_EQ(waitForResponse(replies, 2), REPLY_RETRY);
    EXPECT_EQ(fake_adapter::ops(), (std::vector<std::string>{"FT_SetTimeouts", "FT_Read", "FT_Read",
                                                             "FT_Read", "FT_Read"}));
}

// A dump's frames are read under the timeouts set at its start; the read
// timeout changes only for the short settle wait, and back.
TEST_F(RemoteTest, ReadTimeoutIsSetOnlyWhenItChanges)
{
    ulvo_settimeouts(WAIT_SLICE_MS, 10000);
    fake_adapter::calls.clear();
    Bytes frame = make_frame({1, 2, 3});
    Bytes buf(FRAME_SIZE);
    uint32_t got;
    for (int i = 0; i < 2; i++) {
        fake_adapter::push_bytes(frame);
        EXPECT_EQ(waitForData(buf.data(), FRAME_SIZE, &got), READ_COMPLETE);
        EXPECT_EQ(buf, frame);
        fake_adapter::push_bytes({7});
        EXPECT_EQ(ulvo_readwait(buf.data(), 1, 40, &got), READ_COMPLETE);
    }
    fake_adapter::push_bytes(frame);
    EXPECT_EQ(waitForData(buf.data(), FRAME_SIZE, &got), READ_COMPLETE);
    const Call settle{"FT_SetTimeouts", {40, 10000}}, frames{"FT_SetTimeouts", {250, 10000}},
        read_frame{"FT_Read", {FRAME_SIZE}}, read_byte{"FT_Read", {1}};
    EXPECT_EQ(fake_adapter::calls,
              (std::vector<Call>{read_frame, settle, read_byte, frames, read_frame, settle,
                                 read_byte, frames, read_frame}));
}

// Runs one dump against the remote unit and returns what it printed.
std::string dump(RemoteUnit &unit)
{
    unit.start();
    testing::internal::CaptureStdout();
    waitForDumpData();
    return without_summary(testing::internal::GetCapturedStdout());
}

TEST_F(RemoteTest, EndFrameFirstTouchesNoFile)
{
    RemoteUnit unit{{end_frame()}};
    EXPECT_EQ(dump(unit), ">> Dumping data!\n\n>> Dumping done!\n");
    EXPECT_FALSE(std::filesystem::exists(c_Path));
    EXPECT_TRUE(fake_adapter::written.empty());
    EXPECT_EQ(fp, nullptr);
}

TEST_F(RemoteTest, OneBytePayloadIsCheckedAgainstItself)
{
    RemoteUnit unit{{make_frame({0x5A}), end_frame()}};
    EXPECT_EQ(dump(unit), ">> Dumping data!\n>> MB received: 0!\n\n>> Dumping done!\n");
    EXPECT_EQ(read_bytes(c_Path), Bytes{0x5A});
    EXPECT_EQ(fake_adapter::written, Bytes{0xF0});
}

TEST_F(RemoteTest, SeventeenFullFramesCrossTheFirstMegabyte)
{
    Bytes image = pattern(17 * FRAME_PAYLOAD_MAX);
    RemoteUnit unit{frames_of(image)};
    // The file holds every acknowledged payload when its 0xF0 goes out.
    std::vector<uintmax_t> sizes_at_ack;
    unit.on_ack = [&](uint8_t, size_t) {
        sizes_at_ack.push_back(std::filesystem::file_size(c_Path));
    };

    std::string expected = ">> Dumping data!\n";
    for (int i = 0; i < 16; i++)
        expected += ">> MB received: 0!\n";
    expected += ">> MB received: 1!\n\n>> Dumping done!\n";
    EXPECT_EQ(dump(unit), expected);
    EXPECT_EQ(read_bytes(c_Path), image);
    EXPECT_EQ(fake_adapter::written, Bytes(17, 0xF0));
    for (size_t i = 0; i < sizes_at_ack.size(); i++)
        EXPECT_EQ(sizes_at_ack[i], (i + 1) * FRAME_PAYLOAD_MAX);
}

TEST_F(RemoteTest, CheckByteMismatchIsRejectedAndTheFrameTakenAgain)
{
    Bytes payload = pattern(300);
    Bytes bad = make_frame(payload);
    bad[5] ^= 0xFF; // check byte B
    RemoteUnit unit{{make_frame(payload), end_frame()}};
    unit.first_sending[0] = bad;
    std::vector<size_t> purges_before_retry;
    unit.on_ack = [&](uint8_t ack, size_t) {
        if (ack == REPLY_RETRY) {
            auto ops = fake_adapter::ops();
            purges_before_retry.push_back((size_t)std::count(ops.begin(), ops.end(), "FT_Purge"));
            EXPECT_FALSE(std::filesystem::exists(c_Path));
        }
    };

    char line[200];
    snprintf(line, sizeof line,
             ">> Checkbyte Error: Byte[4] -> 0x%x -> 0x%x;  Byte[5] -> 0x%x -> 0x%x; "
             "DVD-Bytes -> 300!\n",
             payload[0], payload[0], (uint8_t)(payload[299] ^ 0xFF), payload[299]);
    EXPECT_EQ(dump(unit), std::string(">> Dumping data!\n") + line +
                              ">> MB received: 0!\n\n>> Dumping done!\n");
    EXPECT_EQ(fake_adapter::written, (Bytes{0xF1, 0xF0}));
    EXPECT_EQ(purges_before_retry, std::vector<size_t>{2});
    EXPECT_EQ(fake_platform::sleeps, ONE_SECOND);
    EXPECT_EQ(read_bytes(c_Path), payload);
}

TEST_F(RemoteTest, OversizeLengthIsRejectedWithoutReadingPastTheFrame)
{
    Bytes payload = pattern(FRAME_PAYLOAD_MAX);
    RemoteUnit unit{{make_frame(payload), end_frame()}};
    for (uint32_t length : {63417u, 0xFFFFFFFFu}) {
        fake_adapter::reset();
        fake_platform::reset();
        unit.next = 0;
        unit.first_sending[0] = make_frame_with_length(length, payload);
        std::string out = dump(unit);
        // The second dump goes after the first one's bytes, and says so.
        const std::string appended = length == 63417u
                                         ? ""
                                         : ">> File: the fingerprints are this dump's, but " +
                                               std::string(c_Path) + " also holds " +
                                               std::to_string(payload.size()) +
                                               " earlier bytes, so the file is not the image\n";
        EXPECT_EQ(out, ">> Dumping data!\n>> Length Error: DVD-Bytes -> " + std::to_string(length) +
                           ", more than a frame holds!\n>> MB received: 0!\n\n>> Dumping done!\n" +
                           appended);
        EXPECT_EQ(fake_adapter::written, (Bytes{0xF1, 0xF0}));
        EXPECT_EQ(fake_platform::sleeps, ONE_SECOND);
    }
    Bytes twice = payload;
    twice.insert(twice.end(), payload.begin(), payload.end());
    EXPECT_EQ(read_bytes(c_Path), twice);
}

TEST_F(RemoteTest, FileThatCannotBeCreatedIsRetriedUntilItCan)
{
    std::string nested = out_path("later/image.bin");
    c_Path = nested.data();
    Bytes payload = pattern(1000);
    RemoteUnit unit{{make_frame(payload), end_frame()}};
    unit.on_ack = [&](uint8_t ack, size_t) {
        if (ack == REPLY_RETRY && unit.resends == 1)
            std::filesystem::create_directory(dir / "later");
    };
    EXPECT_EQ(dump(unit), ">> Dumping data!\n"
                          "Error: Problem creating file\n"
                          "Error: Problem creating file\n"
                          ">> MB received: 0!\n\n>> Dumping done!\n");
    EXPECT_EQ(fake_adapter::written, (Bytes{0xF1, 0xF1, 0xF0}));
    EXPECT_EQ(fake_platform::sleeps, TWO_SECONDS);
    EXPECT_EQ(read_bytes(c_Path), payload);
}

// A file-size limit lets part of a frame in, then refuses the rest.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        set(bytes);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    void set(rlim_t bytes)
    {
        struct rlimit r = saved_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    struct rlimit saved_;
    void (*old_handler_)(int);
};

TEST_F(RemoteTest, PartlyWrittenFrameIsCutOffAndTakenAgainWhenThereIsRoom)
{
    Bytes image = pattern(3 * FRAME_PAYLOAD_MAX, 7);
    RemoteUnit unit{frames_of(image)};
    std::vector<uintmax_t> sizes_at_ack;

    // Room comes back after the frame has been refused twice.
    FileSizeLimit limit(FRAME_PAYLOAD_MAX + 1000);
    unit.on_ack = [&](uint8_t ack, size_t) {
        sizes_at_ack.push_back(std::filesystem::file_size(c_Path));
        if (ack == REPLY_RETRY && unit.resends == 1)
            limit.lift();
    };
    std::string out = dump(unit);
    limit.lift();

    EXPECT_EQ(out, ">> Dumping data!\n>> MB received: 0!\n"
                   "Error: Problem writing file\n"
                   "Error: Problem writing file\n"
                   ">> MB received: 0!\n>> MB received: 0!\n\n>> Dumping done!\n");
    EXPECT_EQ(fake_adapter::written, (Bytes{0xF0, 0xF1, 0xF1, 0xF0, 0xF0}));
    EXPECT_EQ(sizes_at_ack,
              (std::vector<uintmax_t>{FRAME_PAYLOAD_MAX, FRAME_PAYLOAD_MAX, FRAME_PAYLOAD_MAX,
                                      2 * FRAME_PAYLOAD_MAX, 3 * FRAME_PAYLOAD_MAX}));
    EXPECT_EQ(read_bytes(c_Path), image);
}

TEST_F(RemoteTest, TwoDumpsAppend)
{
    Bytes first = pattern(10, 1), second = pattern(20, 2);
    RemoteUnit one{{make_frame(first), end_frame()}};
    dump(one);
    RemoteUnit two{{make_frame(second), end_frame()}};
    dump(two);
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(read_bytes(c_Path), both);
}

TEST_F(RemoteTest, DumpWithoutEndFrameSaysItIsIncomplete)
{
    Bytes payload = pattern(5000);
    struct {
        const char *name;
        std::function<void()> after_first_frame;
        std::string messages; // between the progress line and the closing line
    } cases[] = {
        {"timeout",
         [] {
             fake_adapter::push_bytes(Bytes(100, 1));
             fake_adapter::push_timeout();
         },
         "Error: Dump incomplete, no end frame came: 5000 bytes saved\n"},
        {"read failure", [] { fake_adapter::push_failure(FT_IO_ERROR); },
         "Error: Read Error. Closing\nError: Dump incomplete, no end frame came: 5000 bytes "
         "saved\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(c_Path);
        fthandle = fake_adapter::handle();
        fake_adapter::reset();
        fake_adapter::push_bytes(make_frame(payload));
        auto then = c.after_first_frame;
        fake_adapter::on_write = [then](const Bytes &) { then(); };
        testing::internal::CaptureStdout();
        waitForDumpData();
        EXPECT_EQ(without_summary(testing::internal::GetCapturedStdout()),
                  ">> Dumping data!\n>> MB received: 0!\n" + c.messages + "\n>> Dumping done!\n");
        EXPECT_EQ(read_bytes(c_Path), payload);
        EXPECT_EQ(fp, nullptr);
    }
}

// An acknowledgement that cannot be sent leaves the frame unacknowledged: it
// comes back off the file and counts nowhere, so the incomplete message's
// "N bytes saved" is exactly what the file holds.
// The 0xF0 runs into the write timeout and does not go out, the adapter still
// open: the remote unit never heard of the payload, so the file does not keep
// it either, and the dump goes on with what comes next.
TEST_F(RemoteTest, AcknowledgementThatDoesNotGoOutLeavesThePayloadOut)
{
    const Bytes first = pattern(1000, 3), second = pattern(300, 4);
    fake_adapter::push_bytes(make_frame(first));
    fake_adapter::push_bytes(make_frame(second));
    fake_adapter::push_bytes(end_frame());
    fake_adapter::short_writes = {1, 0};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(waitForDumpData());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(without_summary(out), ">> Dumping data!\n>> MB received: 0!\n\n>> Dumping done!\n");
    EXPECT_EQ(fake_adapter::written, Bytes{REPLY_OK});
    EXPECT_EQ(read_bytes(c_Path), first);
    EXPECT_NE(fthandle, nullptr);
    std::string record = read_file(std::string(c_Path) + ".log");
    EXPECT_NE(record.find("bytes: 1000\nframes: 1\n"), std::string::npos) << record;
}

TEST_F(RemoteTest, FailedAcknowledgementCutsThePayloadOffAndEndsTheDump)
{
    const Bytes first = pattern(1000, 3), second = pattern(300, 4);
    fake_adapter::push_bytes(make_frame(first));
    fake_adapter::push_bytes(make_frame(second));
    fake_adapter::push_bytes(end_frame());
    fake_adapter::script["FT_Write"] = {FT_OK, FT_IO_ERROR};
    std::vector<bool> held; // fatal signals held back while each 0xF0 goes out
    fake_adapter::before_write = [&](const uint8_t *, DWORD) {
        held.push_back(fake_platform::signals_held);
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(waitForDumpData());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(without_summary(out), ">> Dumping data!\n>> MB received: 0!\n"
                                    "Error: Write Error. Closing.\n"
                                    "Error: Read Error. Closing\n"
                                    "Error: Dump incomplete, no end frame came: 1000 bytes saved\n"
                                    "\n>> Dumping done!\n");
    EXPECT_NE(out.find(">> Saved: 1000 bytes; frames accepted: 1, sent again: 0\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(fake_adapter::ops(),
              (std::vector<std::string>{"FT_SetTimeouts", "FT_Read", "FT_Write", "FT_Read",
                                        "FT_Write", "FT_Close"}));
    EXPECT_EQ(read_bytes(c_Path), first);
    EXPECT_EQ(held, (std::vector<bool>{true, true}));
    EXPECT_FALSE(fake_platform::signals_held);
    std::string record = read_file(std::string(c_Path) + ".log");
    EXPECT_NE(record.find("bytes: 1000\nframes: 1\n"), std::string::npos) << record;
}

} // namespace

namespace {

// Stray bytes on the line shift a frame: its length field is read from the
// wrong place. A short length is taken only when no byte follows the frame,
// so no shifted frame ends the dump early or is saved at the wrong size, and
// each dump ends with the whole image and exactly one end frame.
TEST_F(RemoteTest, StrayBytesBeforeAFrameNeverEndTheDumpOrResizeAFrame)
{
    auto with_lead = [](Bytes lead, const Bytes &frame) {
        lead.insert(lead.end(), frame.begin(), frame.end());
        return lead;
    };
    struct {
        const char *name;
        size_t image_size;
        size_t frame;            // the frame that carries the stray bytes first
        Bytes lead;              // sent just before it
        Bytes trail;             // sent just after it
        bool silent_after_retry; // the unit has left the dump: a 0xF1 brings nothing
        int resent;
        const char *note;     // what standard error says, or null for nothing
        bool complete = true; // false: the file keeps the frames before `frame`
    } cases[] = {
        {"TwoZerosBeforeAFullFrame", 2 * FRAME_PAYLOAD_MAX + 10, 1, {0, 0}, {}, false, 1, nullptr},
        {"OneZeroBeforeAShortPayload", FRAME_PAYLOAD_MAX + 200, 1, {0}, {}, false, 1, nullptr},
        {"OneZeroBeforeA512BytePayload", 512, 0, {0}, {}, false, 1, nullptr},
        {"ThreeZerosBeforeAFullFrame", FRAME_PAYLOAD_MAX, 0, {0, 0, 0}, {}, false, 1, nullptr},
        {"RealEndFrameAlone", 1000, 1, {}, {}, false, 0, nullptr},
        {"RealEndFrameThenALateByte",
         1000,
         1,
         {},
         {0x55},
         true,
         1,
         "trawler: the end frame came with stray bytes after it, and no frame followed: taken as "
         "the end of the dump\n"},
        // The same silence after a data frame shifted to read length 0 must not
        // pass for the end: the image is cut short.
        {"TwoZerosBeforeAFullFrameThenSilence",
         3 * FRAME_PAYLOAD_MAX,
         1,
         {0, 0},
         {},
         true,
         1,
         "trawler: a frame shifted by stray bytes was asked for again and did not come; it was no "
         "end frame: trawler --verify with the disc's DAT tells whether the image is whole\n",
         false},
        {"FortyZerosBeforeAShortFrameThenSilence",
         FRAME_PAYLOAD_MAX + 1000,
         1,
         Bytes(40, 0),
         {},
         true,
         1,
         "trawler: a frame shifted by stray bytes was asked for again and did not come; it was no "
         "end frame: trawler --verify with the disc's DAT tells whether the image is whole\n",
         false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(c_Path);
        fthandle = fake_adapter::handle();
        fake_adapter::reset();
        fake_platform::reset();
        Bytes image = pattern(c.image_size, 9);
        RemoteUnit unit{frames_of(image)};
        ASSERT_LT(c.frame, unit.frames.size());
        Bytes first = with_lead(c.lead, unit.frames[c.frame]);
        first.insert(first.end(), c.trail.begin(), c.trail.end());
        unit.first_sending[c.frame] = first;
        unit.on_ack = [&](uint8_t ack, size_t frame) {
            if (ack == REPLY_RETRY && c.silent_after_retry && frame == c.frame)
                unit.next = unit.frames.size();
        };
        unit.start();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int ended = waitForDumpData();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();

        const size_t kept = c.complete ? image.size() : c.frame * FRAME_PAYLOAD_MAX;
        const size_t accepted = c.complete ? unit.frames.size() - 1 : c.frame;
        EXPECT_EQ(ended, c.complete) << out;
        EXPECT_EQ(read_bytes(c_Path), Bytes(image.begin(), image.begin() + (long)kept));
        EXPECT_NE(out.find(">> Saved: " + std::to_string(kept) +
                           " bytes; frames accepted: " + std::to_string(accepted) +
                           ", sent again: " + std::to_string(c.resent) + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(">> End frame: received\n") != std::string::npos, c.complete) << out;
        // A rejection is told as a check byte error, 0xF1, a second's wait.
        size_t told = 0;
        for (size_t at = 0; (at = out.find(">> Checkbyte Error:", at)) != std::string::npos; at++)
            told++;
        EXPECT_EQ(told, (size_t)c.resent) << out;
        EXPECT_EQ(
            std::count(fake_adapter::written.begin(), fake_adapter::written.end(), REPLY_RETRY),
            c.resent);
        EXPECT_EQ(fake_platform::sleeps.size(), 4u * c.resent);
        EXPECT_EQ(err, c.note ? c.note : "");
        std::string record = read_file(std::string(c_Path) + ".log");
        EXPECT_EQ(record.find("ended: end frame\n") != std::string::npos, c.complete) << record;
        std::filesystem::remove(std::string(c_Path) + ".log");
    }
}

// What a frame rejected as a possible end frame leaves behind lasts only until
// the next whole frame: when whole frames follow it and the remote unit then
// falls silent, the dump is incomplete, not ended.
TEST_F(RemoteTest, ARejectedEndFrameIsForgottenOnceWholeFramesFollow)
{
    struct {
        const char *name;
        std::function<Bytes(const Bytes &frame)> first_sending; // of the second frame
    } cases[] = {
        {"StrayZerosMakeADataFrameReadAsAnEndFrame",
         [](const Bytes &frame) {
             Bytes b(4, 0);
             b.insert(b.end(), frame.begin(), frame.end());
             return b;
         }},
        {"AnEndFrameWithAStrayByteAfterIt",
         [](const Bytes &) {
             Bytes b = end_frame();
             b.push_back(0x55);
             return b;
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(c_Path);
        std::filesystem::remove(std::string(c_Path) + ".log");
        fthandle = fake_adapter::handle();
        fake_adapter::reset();
        fake_platform::reset();
        Bytes image = pattern(3 * FRAME_PAYLOAD_MAX, 5);
        RemoteUnit unit{frames_of(image)};
        unit.frames.pop_back(); // silent where its end frame would come
        unit.first_sending[1] = c.first_sending(unit.frames[1]);
        unit.start();
        auto [ended, out, err] = run_dump_loop();
        EXPECT_FALSE(ended) << out << err;
        EXPECT_NE(out.find("Error: Dump incomplete, no end frame came: " +
                           std::to_string(image.size()) + " bytes saved\n"),
                  std::string::npos)
            << out;
        // Nothing is said of stray bytes: the frame they shifted came whole.
        EXPECT_EQ(err, "");
        EXPECT_EQ(unit.resends, 1u);
        EXPECT_EQ(read_bytes(c_Path), image);
        std::string record = read_file(std::string(c_Path) + ".log");
        EXPECT_NE(record.find("ended: incomplete\n"), std::string::npos) << record;
    }
}

// The process stopped twice in one dump (Ctrl+Z, then fg), and each time part
// of the frame in flight was lost: each frame that comes short after a resume
// is asked for again, and the dump completes.
TEST_F(RemoteTest, EachPauseThatCostAFrameItsBytesBringsItAgain)
{
    Bytes image = pattern(6 * FRAME_PAYLOAD_MAX + 100, 7);
    RemoteUnit unit{frames_of(image)};
    const uint32_t lost = 5000;
    for (size_t k : {2, 4}) {
        Bytes cut = unit.frames[k];
        cut.resize(cut.size() - lost);
        unit.first_sending[k] = cut;
    }
    unit.on_ack = [](uint8_t ack, size_t frame) {
        if (ack == REPLY_OK && (frame == 1 || frame == 3))
            interrupts_note_resume(); // stopped and continued while the next frame came
    };
    unit.start();
    auto [ended, out, err] = run_dump_loop();
    EXPECT_TRUE(ended) << out << err;
    EXPECT_EQ(read_bytes(c_Path), image);
    EXPECT_EQ(unit.resends, 2u);
    std::string note = "trawler: a frame came short after a pause (" +
                       std::to_string(FRAME_SIZE - lost) + " of " + std::to_string(FRAME_SIZE) +
                       " bytes): asked for again\n";
    EXPECT_EQ(err, note + note);
}

// A stop longer than the frame timeout while the tool waits for a frame that
// has not begun: after the resume the remote unit gets its full time again,
// so a frame that comes a second later is taken as it is, not asked again.
TEST_F(RemoteTest, AResumeGivesTheFrameItsFullTimeAgain)
{
    Bytes first = pattern(1000, 1), second = pattern(2000, 2);
    fake_adapter::push_bytes(make_frame(first));
    int acks = 0, empty_reads = 0;
    bool resumed = false;
    fake_adapter::on_write = [&](const Bytes &sent) {
        if (sent == Bytes{REPLY_OK} && ++acks == 2)
            fake_adapter::push_bytes(end_frame());
    };
    fake_adapter::on_read = [&](const uint8_t *, DWORD got, FT_STATUS) {
        if (acks != 1 || got != 0)
            return;
        empty_reads++;
        if (empty_reads == 2 && !resumed) {
            fake_platform::now_ms += 11000; // stopped for 11 s
            interrupts_note_resume();
            resumed = true;
            empty_reads = 0;
        } else if (resumed && empty_reads == 4) {
            fake_adapter::push_bytes(make_frame(second)); // a second after the resume
        }
    };
    expect_two_frames_across_a_pause(first, second, resumed);
}

// A pause in the middle of a frame, with nothing lost: the bytes read before
// it stay, the rest completes the frame, and nothing is asked for again.
TEST_F(RemoteTest, APauseInTheMiddleOfAFrameKeepsTheBytesReadBeforeIt)
{
    Bytes first = pattern(1000, 1), second = pattern(2000, 2);
    const Bytes frame = make_frame(second);
    const auto half = frame.begin() + (long)frame.size() / 2;
    fake_adapter::push_bytes(make_frame(first));
    int acks = 0, empty_reads = 0;
    bool resumed = false;
    fake_adapter::on_write = [&](const Bytes &sent) {
        if (sent != Bytes{REPLY_OK})
            return;
        if (++acks == 1)
            fake_adapter::push_bytes(Bytes(frame.begin(), half));
        else if (acks == 2)
            fake_adapter::push_bytes(end_frame());
    };
    fake_adapter::on_read = [&](const uint8_t *, DWORD got, FT_STATUS) {
        if (acks != 1 || got != 0 || resumed || ++empty_reads < 2)
            return;
        fake_platform::now_ms += 11000; // stopped for 11 s
        interrupts_note_resume();
        resumed = true;
        fake_adapter::push_bytes(Bytes(half, frame.end()));
    };
    expect_two_frames_across_a_pause(first, second, resumed);
}

// The frame check on its own: the block as read, and whether a byte
// followed it within the settle wait.
TEST(FrameCheck, VerdictOnABlockAndTheByteAfterIt)
{
    auto shifted = [](size_t lead, const Bytes &frame) {
        Bytes block(lead, 0);
        block.insert(block.end(), frame.begin(), frame.end() - (long)lead);
        return block;
    };
    const Bytes full = make_frame(pattern(FRAME_PAYLOAD_MAX, 3)),
                small = make_frame(pattern(100, 4));
    Bytes bad_b = make_frame(pattern(300, 5));
    bad_b[5] ^= 0xFF;
    // An end frame whose unused area holds what a buffer held before.
    Bytes end_with_data = end_frame();
    Bytes old = pattern(FRAME_PAYLOAD_MAX, 6);
    std::copy(old.begin(), old.end(), end_with_data.begin() + FRAME_HEADER);
    struct {
        const char *name;
        Bytes block;
        bool needs_settle;
        FrameVerdict alone, followed; // without and with a byte after it
    } cases[] = {
        {"FullFrame", full, false, FRAME_GOOD, FRAME_GOOD},
        {"ShortFrame", small, true, FRAME_GOOD, FRAME_SHIFTED},
        {"EndFrame", end_frame(), true, FRAME_END, FRAME_END_FOLLOWED},
        {"BadCheckByteB", bad_b, false, FRAME_BAD_CHECK, FRAME_BAD_CHECK},
        {"TooLong", make_frame_with_length(FRAME_PAYLOAD_MAX + 1, pattern(10)), false,
         FRAME_TOO_LONG, FRAME_TOO_LONG},
        // Zeros in front read as length 0; the real header sits further in.
        {"TwoZerosBeforeAFullFrame", shifted(2, full), true, FRAME_END, FRAME_SHIFTED},
        {"ThreeZerosBeforeAFullFrame", shifted(3, full), true, FRAME_END, FRAME_SHIFTED},
        {"FortyZerosBeforeAShortFrame", shifted(40, small), true, FRAME_END, FRAME_SHIFTED},
        {"OneZeroBeforeAShortFrame", shifted(1, small), true, FRAME_END, FRAME_SHIFTED},
        {"EndFrameWithDataInItsUnusedArea", end_with_data, true, FRAME_END, FRAME_END_FOLLOWED},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.block.size(), (size_t)FRAME_SIZE);
        EXPECT_EQ(frame_needs_settle(c.block.data()), c.needs_settle);
        EXPECT_EQ(frame_check(c.block.data(), false), c.alone);
        EXPECT_EQ(frame_check(c.block.data(), true), c.followed);
    }
}

// A short frame is not held up when nothing follows it: one 40 ms wait for a
// stray byte, and the full-size frames none.
TEST_F(RemoteTest, OnlyShortFramesWaitForAStrayByte)
{
    Bytes image = pattern(2 * FRAME_PAYLOAD_MAX + 100, 5);
    RemoteUnit unit{frames_of(image)};
    unit.start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(waitForDumpData(), 1);
    testing::internal::GetCapturedStdout();
    std::vector<Call> settles;
    for (const Call &call : fake_adapter::calls)
        if (call.op == "FT_SetTimeouts" && call.args[0] != 250)
            settles.push_back(call);
    // The 100-byte frame and the end frame.
    EXPECT_EQ(settles, (std::vector<Call>(2, Call{"FT_SetTimeouts", {40, 10000}})));
    EXPECT_EQ(read_bytes(c_Path), image);
}

} // namespace

namespace {

// A request to stop is looked at between the quarter-second reads of every
// wait: the frame read stops with what came (not a frame, not a failure),
// and the reply wait of the Dump command gives up.
TEST_F(RemoteTest, WaitsEndOnARequestToStopBetweenReads)
{
    // The request comes with the second read, which brings nothing.
    fake_adapter::push_bytes(Bytes(100, 7));
    fake_adapter::push_timeout();
    fake_adapter::on_read = [](const uint8_t *, DWORD, FT_STATUS) {
        if (std::count(fake_adapter::calls.begin(), fake_adapter::calls.end(),
                       Call{"FT_Read", {FRAME_SIZE - 100}}) > 0)
            fake_platform::stop_requested = SIGTERM;
    };
    ulvo_settimeouts(WAIT_SLICE_MS, 10000);
    fake_adapter::calls.clear();
    Bytes buf(FRAME_SIZE);
    uint32_t got = 0;
    EXPECT_EQ(waitForData(buf.data(), FRAME_SIZE, &got), READ_STOPPED);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(fake_adapter::ops(), (std::vector<std::string>{"FT_Read", "FT_Read"}));
    EXPECT_EQ(fake_platform::now_ms, 500u) << "two reads, each a quarter second";

    // The Dump command's reply wait, while requests are deferred.
    fake_adapter::reset();
    fake_platform::stop_requested = 0;
    fake_adapter::on_read = [](const uint8_t *, DWORD, FT_STATUS) {
        if (std::count(fake_adapter::calls.begin(), fake_adapter::calls.end(),
                       Call{"FT_Read", {1}}) == 3)
            fake_platform::stop_requested = SIGINT;
    };
    const unsigned char replies[2] = {REPLY_OK, REPLY_RETRY};
    interrupts_defer_stop(true);
    int reply = waitForResponse(replies, 2);
    interrupts_defer_stop(false);
    EXPECT_EQ(reply, 0);
    EXPECT_EQ(fake_adapter::calls[0], (Call{"FT_SetTimeouts", {250, 0}}));
    EXPECT_EQ(fake_adapter::ops().size(), 4u) << "three reads, then the request";
}

// Past the frame timeout, a read that still brings bytes keeps the frame
// coming; the first that brings none ends it.
TEST_F(RemoteTest, FrameTimeoutEndsOnlyAWaitThatBringsNothing)
{
    Bytes frame = make_frame(pattern(FRAME_PAYLOAD_MAX));
    size_t at = 0;
    // 48 quarter seconds of a trickle: 12 s, past the 10 s timeout.
    for (int i = 0; i < 48; i++) {
        fake_adapter::push_bytes(Bytes(frame.begin() + (long)at, frame.begin() + (long)at + 1000));
        fake_adapter::push_timeout();
        at += 1000;
    }
    fake_adapter::push_bytes(Bytes(frame.begin() + (long)at, frame.end()));
    ulvo_settimeouts(WAIT_SLICE_MS, 10000);
    Bytes buf(FRAME_SIZE);
    uint32_t got = 0;
    EXPECT_EQ(waitForData(buf.data(), FRAME_SIZE, &got), READ_COMPLETE);
    EXPECT_EQ(buf, frame);

    fake_adapter::reset();
    fake_adapter::push_bytes(Bytes(1000, 1));
    ulvo_settimeouts(WAIT_SLICE_MS, 10000);
    fake_platform::now_ms = 0;
    EXPECT_EQ(waitForData(buf.data(), FRAME_SIZE, &got), READ_SHORT);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(fake_platform::now_ms, 10000u) << "forty quarter seconds";
}

// A pause of the process (Ctrl+Z, then fg) gives the remote unit its full
// frame timeout again, counted from when the process went on.
TEST_F(RemoteTest, FrameTimeoutStartsAgainAfterAPause)
{
    ulvo_settimeouts(WAIT_SLICE_MS, 10000);
    int reads = 0;
    fake_adapter::on_read = [&](const uint8_t *, DWORD, FT_STATUS) {
        if (++reads == 30) // 7.5 s in
            interrupts_note_resume();
    };
    Bytes buf(FRAME_SIZE);
    uint32_t got = 0;
    EXPECT_EQ(waitForData(buf.data(), FRAME_SIZE, &got), READ_SHORT);
    EXPECT_EQ(fake_platform::now_ms, 17500u) << "7.5 s, then 10 s more";
}

} // namespace

namespace {

// A request to stop in the middle of a dump: the frame in hand is finished,
// the record says the dump was interrupted, standard error says what it
// saved, the image is not synced, and the request ends the process.
TEST_F(RemoteTest, RequestToStopRecordsTheDumpAsInterrupted)
{
    Bytes image = pattern(4 * FRAME_PAYLOAD_MAX, 6);
    RemoteUnit unit{frames_of(image)};
    unit.on_ack = [&](uint8_t ack, size_t frame) {
        if (ack == REPLY_OK && frame == 1) // while the second frame's 0xF0 goes out
            fake_platform::stop_requested = SIGTERM;
    };
    unit.start();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int ended_with = -1;
    try {
        waitForDumpData();
    } catch (const fake_platform::Exit &e) {
        ended_with = e.code;
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ended_with, 128 + SIGTERM);
    EXPECT_EQ(fake_platform::ended_by_stop, SIGTERM);
    EXPECT_EQ(out, ">> Dumping data!\n>> MB received: 0!\n>> MB received: 0!\n");
    const size_t saved = 2 * FRAME_PAYLOAD_MAX;
    EXPECT_EQ(read_bytes(c_Path), Bytes(image.begin(), image.begin() + (long)saved));
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(fake_platform::synced, std::vector<std::string>{std::string(c_Path) + ".log"});
    std::string record = read_file(std::string(c_Path) + ".log");
    EXPECT_NE(record.find("bytes: " + std::to_string(saved) + "\nframes: 2\n"), std::string::npos)
        << record;
    EXPECT_NE(record.find("ended: interrupted\n"), std::string::npos) << record;
    EXPECT_NE(record.find("synced: no (interrupted)\n"), std::string::npos) << record;
    EXPECT_EQ(err, "trawler: interrupted: " + std::to_string(saved) +
                       " bytes of this dump saved in " + c_Path + " (the file now holds " +
                       std::to_string(saved) + " bytes); the image is incomplete\n");
}

} // namespace
