// The remote protocol: commands and replies, and the dump receive loop with
// its checks, acknowledgements, output file and mended failure handling.
#include "device.h"
#include "output.h"
#include "remote.h"
#include "tool_test.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

using fake_adapter::Call;
using namespace kit::tool;

namespace {

class RemoteTest : public ToolTest {};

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
        EXPECT_EQ(fake_adapter::calls[0], (Call{"FT_SetTimeouts", {0, 0}}));
        EXPECT_EQ(fake_adapter::calls[1], (Call{"FT_Read", {1}}));
    }
}

TEST_F(RemoteTest, WaitForDataSetsTenSecondsThenReads)
{
    Bytes frame = make_frame({1, 2, 3});
    fake_adapter::push_bytes(frame);
    Bytes buf(FRAME_SIZE);
    uint32_t got;
    EXPECT_EQ(waitForData(buf.data(), FRAME_SIZE, &got), XFER_COMPLETE);
    EXPECT_EQ(buf, frame);
    EXPECT_EQ(fake_adapter::calls,
              (std::vector<Call>{{"FT_SetTimeouts", {10000, 10000}}, {"FT_Read", {FRAME_SIZE}}}));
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
    EXPECT_EQ(fake_platform::sleeps, std::vector<unsigned>{1000});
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
        EXPECT_EQ(out, ">> Dumping data!\n>> Length Error: DVD-Bytes -> " + std::to_string(length) +
                           ", more than a frame holds!\n>> MB received: 0!\n\n>> Dumping done!\n");
        EXPECT_EQ(fake_adapter::written, (Bytes{0xF1, 0xF0}));
        EXPECT_EQ(fake_platform::sleeps, std::vector<unsigned>{1000});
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
    EXPECT_EQ(fake_platform::sleeps, (std::vector<unsigned>{1000, 1000}));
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
    const Bytes first = pattern(1000, 3), second = {1, 2, 3};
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
    const Bytes first = pattern(1000, 3), second = {1, 2, 3};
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
              (std::vector<std::string>{"FT_SetTimeouts", "FT_Read", "FT_Write", "FT_SetTimeouts",
                                        "FT_Read", "FT_Write", "FT_Close"}));
    EXPECT_EQ(read_bytes(c_Path), first);
    EXPECT_EQ(held, (std::vector<bool>{true, true}));
    EXPECT_FALSE(fake_platform::signals_held);
    std::string record = read_file(std::string(c_Path) + ".log");
    EXPECT_NE(record.find("bytes: 1000\nframes: 1\n"), std::string::npos) << record;
}

} // namespace
