// The device link: opening and configuring the adapter, transfers and their
// results, and what happens once a failed transfer has closed the adapter.
#include "device.h"
#include "tool_test.h"
#include "texts.h"

using fake_adapter::Call;
using namespace kit::tool;

namespace {

// Fixture for the device tests. SetUp clears fthandle after the base setup, so each test starts
// with no adapter open. Tests that need an open link assign fake_adapter::handle() themselves.
class DeviceTest : public ToolTest {
protected:
    void SetUp() override
    {
        ToolTest::SetUp();
        fthandle = nullptr;
    }
};

TEST_F(DeviceTest, OpensAndConfiguresTheAdapterSilently)
{
    testing::internal::CaptureStdout();
    ulvo_opendevice();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // The adapter is opened by serial number. The order of calls is fixed: reset, timeouts of 1000
    // and 1000, the receive purge before the transmit purge, then the USB parameters.
    EXPECT_EQ(fake_adapter::opened_serial, "DODORAR0");
    std::vector<Call> expected = {
        {"FT_OpenEx", {FT_OPEN_BY_SERIAL_NUMBER}},
        {"FT_ResetDevice", {}},
        {"FT_SetTimeouts", {1000, 1000}},
        {"FT_Purge", {FT_PURGE_RX}},
        {"FT_Purge", {FT_PURGE_TX}},
        {"FT_SetUSBParameters", {65536, 0}},
    };
    EXPECT_EQ(fake_adapter::calls, expected);
    // Exactly one sleep, of 150, follows a successful setup.
    EXPECT_EQ(fake_platform::sleeps, std::vector<unsigned>{150});
    EXPECT_EQ(fthandle, fake_adapter::handle());
    EXPECT_EQ(status, FT_OK);
}

// One case per setup step that can fail, and per call of that step when it runs more than once.
struct SetupFailure {
    const char *op;
    // The last status in the queue is the failing one. For example, {FT_OK, 3} lets the first
    // FT_Purge pass and fails the second with 3.
    std::deque<FT_STATUS> statuses; // of that operation's calls
    const char *message;
    // For the second purge that is FT_OpenEx, FT_ResetDevice, FT_SetTimeouts, FT_Purge, FT_Purge,
    // so 5.
    size_t calls_before_close; // library calls up to and with the failing one
};

// The failing operation without its prefix, and which of its calls fails.
std::string name_of(const SetupFailure &f)
{
    // substr(3) drops the "FT_" prefix. For example, "FT_Purge" with two statuses gives
    // "PurgeCall2".
    return std::string(f.op).substr(3) + "Call" + std::to_string(f.statuses.size());
}

// Lets googletest name a case this way in failure output as well as in the test name.
void PrintTo(const SetupFailure &f, std::ostream *os)
{
    *os << name_of(f);
}

class SetupFailureTest : public DeviceTest, public testing::WithParamInterface<SetupFailure> {};

TEST_P(SetupFailureTest, PrintsWhyClosesAndEndsWithStatusOne)
{
    const SetupFailure &f = GetParam();
    fake_adapter::script[f.op] = f.statuses;
    // The close fails too, so the test can check that status ends with the close's 9 rather than
    // the step's code.
    fake_adapter::fail["FT_Close"] = 9; // kept in status, not printed

    testing::internal::CaptureStdout();
    // Stays -1 if ulvo_opendevice returns instead of ending through fake_platform::Exit.
    int code = -1;
    try {
        ulvo_opendevice();
    } catch (const fake_platform::Exit &e) {
        code = e.code;
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), f.message);
    EXPECT_EQ(code, 1);
    // No pause and no sleep: a failed step exits before the settle sleep that a good setup ends
    // with.
    EXPECT_EQ(fake_platform::pauses, 0);
    EXPECT_TRUE(fake_platform::sleeps.empty());

    auto ops = fake_adapter::ops();
    // Every call up to and including the failing one, then exactly one FT_Close.
    ASSERT_EQ(ops.size(), f.calls_before_close + 1);
    EXPECT_EQ(ops[f.calls_before_close - 1], f.op);
    EXPECT_EQ(ops.back(), "FT_Close");
    EXPECT_EQ(status, 9u);
    EXPECT_EQ(fthandle, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, SetupFailureTest,
    testing::Values(SetupFailure{"FT_ResetDevice", {4}, "Error: Couldnt Reset Device 4\n", 2},
                    SetupFailure{"FT_SetTimeouts", {1}, "Error: Timeouts failed to set 1\n", 3},
                    SetupFailure{"FT_Purge", {4}, "Error: Problem clearing buffers 4\n", 4},
                    SetupFailure{"FT_Purge", {FT_OK, 3}, "Error: Problem clearing buffers 3\n", 5},
                    SetupFailure{"FT_SetUSBParameters",
                                 {0xFFFFFFFF},
                                 "Error: Couldnt Set USB Parameters -1\n",
                                 6}),
    [](const auto &info) { return name_of(info.param); });

TEST_F(DeviceTest, NoAdapterPrintsOnlyTheConnectMessageAndClosesNothing)
{
    // When the open fails, nothing is closed. status keeps the open's own failure, and only the
    // connect message is printed.
    fake_adapter::fail["FT_OpenEx"] = FT_DEVICE_NOT_FOUND;
    testing::internal::CaptureStdout();
    int code = -1;
    try {
        ulvo_opendevice();
    } catch (const fake_platform::Exit &e) {
        code = e.code;
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kit::kConnectError);
    EXPECT_EQ(fake_adapter::ops(), std::vector<std::string>{"FT_OpenEx"});
    EXPECT_EQ(status, (FT_STATUS)FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(fake_platform::pauses, 0);
}

// count is the number of bytes asked for. link is what the fake delivers, step by step. done is
// the expected count of bytes received, and closed says whether the transfer closed the adapter.
struct TransferCase {
    const char *name;
    uint32_t count;
    std::vector<fake_adapter::Step> link;
    int result;
    uint32_t done;
    const char *message;
    bool closed;
};

void PrintTo(const TransferCase &c, std::ostream *os)
{
    *os << c.name;
}

class TransferTest : public DeviceTest, public testing::WithParamInterface<TransferCase> {};

TEST_P(TransferTest, ReadGivesTheTransferResult)
{
    const TransferCase &c = GetParam();
    fthandle = fake_adapter::handle();
    fake_adapter::link.assign(c.link.begin(), c.link.end());
    std::vector<unsigned char> buf(c.count);
    // Preset to a value no case expects, so a read that leaves done unset fails the check.
    uint32_t done = 12345;

    testing::internal::CaptureStdout();
    int result = ulvo_readbyte(buf.data(), c.count, &done);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(fthandle == nullptr, c.closed);
    if (c.closed) {
        // A failed read closes the adapter right after FT_Read, with no other call between.
        EXPECT_EQ(fake_adapter::ops(), (std::vector<std::string>{"FT_Read", "FT_Close"}));
    }
}

using fake_adapter::bytes_step;
using fake_adapter::failure_step;
using fake_adapter::timeout_step;
INSTANTIATE_TEST_SUITE_P(
    Results, TransferTest,
    testing::Values(
        TransferCase{
            "Complete", 63448, {bytes_step(Bytes(63448, 7))}, XFER_COMPLETE, 63448, "", false},
        TransferCase{"TimesOutAfter1000",
                     63448,
                     {bytes_step(Bytes(1000, 7)), timeout_step()},
                     XFER_SHORT,
                     1000,
                     "",
                     false},
        TransferCase{"TimesOutWithNothing", 1, {}, XFER_SHORT, 0, "", false},
        TransferCase{"Fails",
                     1,
                     {failure_step(FT_IO_ERROR)},
                     XFER_FAILED,
                     0,
                     "Error: Read Error. Closing\n",
                     true}),
    [](const auto &info) { return std::string(info.param.name); });

// A write whose timeout runs out with only part sent is no failure of the
// adapter: the result says so and the link stays open.
TEST_F(DeviceTest, ShortWriteGivesTheBytesSentAndKeepsTheAdapterOpen)
{
    const struct {
        uint32_t count, sent;
        int result;
    } cases[] = {{1, 0, XFER_SHORT}, {64, 63, XFER_SHORT}, {64, 64, XFER_COMPLETE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sent << " of " << c.count);
        // The cases share one test body, so the fake is reset before each one.
        fake_adapter::reset();
        fthandle = fake_adapter::handle();
        fake_adapter::short_writes = {c.sent};
        std::vector<unsigned char> buf(c.count, 0x5A);
        uint32_t done = 12345;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ulvo_writebyte(buf.data(), c.count, &done), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(done, c.sent);
        // The fake records only the bytes it accepted, so their count must equal done.
        EXPECT_EQ(fake_adapter::written, Bytes(c.sent, 0x5A));
        EXPECT_EQ(fthandle, fake_adapter::handle());
        EXPECT_EQ(fake_adapter::ops(), std::vector<std::string>{"FT_Write"});
    }
}

TEST_F(DeviceTest, FailedWriteClosesTheAdapterAndKeepsTheCloseStatus)
{
    fthandle = fake_adapter::handle();
    fake_adapter::fail["FT_Write"] = FT_IO_ERROR;
    // The close's status 2 is what status keeps after the write's FT_IO_ERROR. done, preset to 5,
    // must come back as 0.
    fake_adapter::fail["FT_Close"] = 2;
    unsigned char byte = 0xF0;
    uint32_t done = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ulvo_writebyte(&byte, 1, &done), XFER_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Write Error. Closing.\n");
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(status, 2u);
    EXPECT_EQ(fthandle, nullptr);
}

TEST_F(DeviceTest, NothingTouchesTheReleasedHandle)
{
    fthandle = fake_adapter::handle();
    // The next read fails, which closes the adapter and clears fthandle.
    fake_adapter::push_failure(FT_IO_ERROR);
    unsigned char buf[4];
    uint32_t done;
    testing::internal::CaptureStdout();
    ASSERT_EQ(ulvo_readbyte(buf, 1, &done), XFER_FAILED);
    fake_adapter::calls.clear();
    // The call log is cleared and status is set to a marker, so any later library call or status
    // change after the close shows.
    status = 77;

    EXPECT_EQ(ulvo_readbyte(buf, 4, &done), XFER_FAILED);
    EXPECT_EQ(ulvo_writebyte(buf, 1, &done), XFER_FAILED);
    ulvo_flush();
    ulvo_settimeouts(10000, 10000);
    ulvo_close();
    // With the adapter closed, read and write still fail and print their error lines but reach no
    // library call. Flush, settimeouts and close print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: Read Error. Closing\n"
                                                      "Error: Read Error. Closing\n"
                                                      "Error: Write Error. Closing.\n");
    EXPECT_TRUE(fake_adapter::calls.empty());
    EXPECT_EQ(status, 77u);
}

TEST_F(DeviceTest, FlushPurgesReceiveThenTransmitAndIgnoresFailures)
{
    fthandle = fake_adapter::handle();
    // Both purges fail with 4, yet flush prints nothing, leaves status at 0 and keeps the handle
    // open.
    fake_adapter::fail["FT_Purge"] = 4;
    status = 0;
    testing::internal::CaptureStdout();
    ulvo_flush();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fake_adapter::calls,
              (std::vector<Call>{{"FT_Purge", {FT_PURGE_RX}}, {"FT_Purge", {FT_PURGE_TX}}}));
    EXPECT_EQ(status, 0u);
    EXPECT_NE(fthandle, nullptr);
}

} // namespace
