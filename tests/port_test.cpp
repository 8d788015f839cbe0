// The adapter library over a real serial port: a pseudo-terminal plays the
// adapter, its master side the remote unit.
#include "adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <numeric>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class PortTest : public testing::Test {
protected:
    void SetUp() override
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, and
        // grantpt and unlockpt must succeed before the slave named by ptsname can be opened by the
        // library.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        struct termios t;
        ASSERT_EQ(tcgetattr(master_, &t), 0);
        // Raw mode on the shared terminal settings, so the bytes the tests write cross unchanged,
        // with no translation or echo by the line discipline.
        cfmakeraw(&t);
        ASSERT_EQ(tcsetattr(master_, TCSANOW, &t), 0);
        path_ = ptsname(master_);
    }
    // Tests that close the handle or the master themselves reset handle_ or master_, so nothing
    // here is closed a second time.
    void TearDown() override
    {
        if (handle_)
            FT_Close(handle_);
        if (master_ >= 0)
            close(master_);
    }

    FT_STATUS open_port() { return FT_OpenEx(path_.data(), OPEN_BY_PORT_NAME, &handle_); }

    // write on the master may take only part of the bytes, so it loops until all have gone; the
    // ASSERT leaves only this helper on error.
    void send(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += (size_t)n;
        }
    }

    // What the port has sent so far, waiting briefly for it.
    Bytes received(size_t expected)
    {
        // Stops after 2 s without a byte, or when read fails, so it can return fewer bytes than
        // expected and the caller's comparison then fails.
        Bytes got;
        while (got.size() < expected) {
            struct pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            uint8_t buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    int master_ = -1;
    std::string path_;
    FT_HANDLE handle_ = nullptr;
};

// The values count up from 0 and wrap after 255, since iota works on uint8_t.
Bytes pattern(size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), 0);
    return b;
}

TEST_F(PortTest, ReadsAWholeFrameThatArrivesInPieces)
{
    ASSERT_EQ(open_port(), FT_OK);
    FT_SetTimeouts(handle_, 5000, 5000);
    // 63448 bytes in 10000-byte pieces is six whole pieces and one of 3448, 5 ms apart, so a
    // single FT_Read must gather several arrivals within its 5000 ms timeout.
    Bytes frame = pattern(63448);
    std::thread remote([&] {
        for (size_t off = 0; off < frame.size(); off += 10000) {
            size_t n = std::min<size_t>(10000, frame.size() - off);
            send(Bytes(frame.begin() + (long)off, frame.begin() + (long)(off + n)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Bytes buf(frame.size());
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, buf.data(), (DWORD)buf.size(), &got), FT_OK);
    remote.join();
    EXPECT_EQ(got, frame.size());
    EXPECT_EQ(buf, frame);
}

// With a 200 ms timeout, a read of 63448 returns FT_OK with only the 1000 bytes sent, after
// waiting nearly the full timeout; 190 leaves 10 ms of clock slack. The second read finds nothing
// and still succeeds with 0.
TEST_F(PortTest, ReadThatTimesOutIsSuccessWithAShortCount)
{
    ASSERT_EQ(open_port(), FT_OK);
    FT_SetTimeouts(handle_, 200, 200);
    send(pattern(1000));
    Bytes buf(63448);
    DWORD got = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FT_Read(handle_, buf.data(), (DWORD)buf.size(), &got), FT_OK);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got, 1000u);
    EXPECT_GE(waited, std::chrono::milliseconds(190));

    EXPECT_EQ(FT_Read(handle_, buf.data(), 1, &got), FT_OK);
    EXPECT_EQ(got, 0u);
}

// Timeouts of 0 mean no limit: the read must still be waiting when the byte comes 300 ms later.
TEST_F(PortTest, ZeroTimeoutWaitsWithoutLimit)
{
    ASSERT_EQ(open_port(), FT_OK);
    FT_SetTimeouts(handle_, 0, 0);
    std::thread remote([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        send({0xF0});
    });
    uint8_t reply = 0;
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, &reply, 1, &got), FT_OK);
    remote.join();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(reply, 0xF0);
}

TEST_F(PortTest, WritesReachTheRemoteUnit)
{
    ASSERT_EQ(open_port(), FT_OK);
    Bytes bytes = {0xF4, 0xF0, 0xF1};
    DWORD put = 0;
    EXPECT_EQ(FT_Write(handle_, bytes.data(), 3, &put), FT_OK);
    EXPECT_EQ(put, 3u);
    EXPECT_EQ(received(3), bytes);
}

TEST_F(PortTest, PurgeDiscardsWhatHasArrived)
{
    ASSERT_EQ(open_port(), FT_OK);
    FT_SetTimeouts(handle_, 300, 300);
    send({1, 2, 3});
    // The 50 ms pause lets bytes 1 to 3 reach the port's input before the purge, so it has
    // something to discard; afterwards only 4 is read, once the 300 ms timeout ends the read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FT_Purge(handle_, FT_PURGE_RX), FT_OK);
    EXPECT_EQ(FT_Purge(handle_, FT_PURGE_TX), FT_OK);
    send({4});
    uint8_t buf[4] = {};
    DWORD got = 0;
    EXPECT_EQ(FT_Read(handle_, buf, 4, &got), FT_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buf[0], 4);
}

// Closing the master is a hang-up; with no timeout the read must return an error rather than wait
// forever. master_ is cleared so TearDown does not close it again.
TEST_F(PortTest, HangUpFailsTheRead)
{
    ASSERT_EQ(open_port(), FT_OK);
    FT_SetTimeouts(handle_, 0, 0);
    std::thread remote([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(master_);
        master_ = -1;
    });
    uint8_t buf[10];
    DWORD got = 0;
    EXPECT_NE(FT_Read(handle_, buf, sizeof buf, &got), FT_OK);
    remote.join();
}

// The first open still holds the port, so the second must fail, say on standard error that another
// program has it, and leave its handle null.
TEST_F(PortTest, SecondOpenOfTheSamePortFails)
{
    ASSERT_EQ(open_port(), FT_OK);
    FT_HANDLE second = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_NE(FT_OpenEx(path_.data(), OPEN_BY_PORT_NAME, &second), FT_OK);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("another program"), std::string::npos);
    EXPECT_EQ(second, nullptr);
}

// From here on the kernel fails every flock of this process with err, as a
// file system without locks or a security module would; false when it cannot.
#if defined(__x86_64__)
const unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
const unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
const unsigned kAuditArch = 0; // unknown here: nothing is refused
#endif

// The filter loads the architecture and allows every call when it is not kAuditArch; otherwise it
// loads the call number and, for flock only, returns err as the error. PR_SET_NO_NEW_PRIVS is what
// lets a process without privilege install it. The filter cannot be removed, so it is only called
// in a death test's child.
bool refuse_locks(int err)
{
    if (kAuditArch == 0)
        return false;
    // In each BPF_JUMP the two numbers are how many statements to skip when the comparison holds
    // and when it does not: a matching architecture skips the first allow, and flock falls through
    // to the error return.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_flock, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)err & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A lock that fails for another reason than a second user is reported as
// that reason, not as a busy port.
TEST_F(PortTest, LockFailureSaysTheRealReason)
{
    // Exit 2 when the filter could not be installed, so the test fails with the reason instead of
    // passing on an unrefused lock. Success means the open failed as not opened, left the handle
    // null, and standard error gave the lock's own error text.
    auto tool = [&] {
        if (!refuse_locks(ENOLCK)) {
            fprintf(stderr, "flock cannot be refused here: %s\n", strerror(errno));
            exit(2);
        }
        FT_STATUS st = open_port();
        exit(st == FT_DEVICE_NOT_OPENED && handle_ == nullptr ? 0 : 1);
    };
    std::string said = "trawler: " + path_ + ": " + strerror(ENOLCK) + "\n";
    EXPECT_EXIT(tool(), testing::ExitedWithCode(0), said);
}

// An earlier program left flow control on: the tool turns it off while it
// holds the port (else it stalls on a line nobody drives), and puts it back.
TEST_F(PortTest, SettingsComeBackOnCloseAndThePortCanBeOpenedAgain)
{
    // The slave opened here shares its terminal settings with the port the tool opens, so it sets
    // flow control beforehand and reads the settings during and after the tool's hold.
    int slave = open(path_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before, during, after;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    before.c_cflag |= CRTSCTS;
    before.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    // Read back, so that later comparisons use what the terminal kept rather than what was asked
    // for.
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_EQ(before.c_cflag & CRTSCTS, (tcflag_t)CRTSCTS);
    ASSERT_EQ(before.c_iflag & (IXON | IXOFF), (tcflag_t)(IXON | IXOFF));
    ASSERT_EQ(open_port(), FT_OK);
    ASSERT_EQ(tcgetattr(slave, &during), 0);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(during.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(FT_Close(handle_), FT_OK);
    handle_ = nullptr;
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    close(slave);
    // Opening again after the close shows the port was released as well as restored.
    EXPECT_EQ(open_port(), FT_OK);
}

// The library refuses a handle it has already closed, and a null one, with FT_INVALID_HANDLE
// instead of acting on it.
TEST_F(PortTest, ClosedHandleIsRefused)
{
    ASSERT_EQ(open_port(), FT_OK);
    FT_HANDLE stale = handle_;
    FT_Close(handle_);
    handle_ = nullptr;
    uint8_t b;
    DWORD n;
    EXPECT_EQ(FT_Read(stale, &b, 1, &n), (FT_STATUS)FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Close(nullptr), (FT_STATUS)FT_INVALID_HANDLE);
}

TEST_F(PortTest, OtherSettingsAreAcceptedOnAPseudoTerminal)
{
    // A pseudo-terminal has no latency timer to shorten: the open goes on and
    // only names the port.
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_port(), FT_OK);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "trawler: using port " + path_ + "\n");
    EXPECT_EQ(FT_ResetDevice(handle_), FT_OK);
    EXPECT_EQ(FT_SetUSBParameters(handle_, 65536, 0), FT_OK);
}

// A user without permission on the port learns in one message the group
// that owns its node (read from the node) and the udev rule; one in that
// group opens it. The tool runs as an ordinary user in a child process.
TEST_F(PortTest, RefusedPermissionNamesTheNodesGroupAndTheRule)
{
    // chown, chmod and changing user all need root, so elsewhere the test is skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the port away and to become another user";
    const struct group *dialout = getgrnam("dialout");
    if (!dialout)
        GTEST_SKIP() << "no group 'dialout' on this machine";
    const gid_t group = dialout->gr_gid;
    const uid_t nobody = 65534;
    const std::string rule =
        "install trawler's udev rule (60-trawler.rules, see the README) and plug the adapter in "
        "again\n";
    struct Case {
        const char *name;
        gid_t node_group;
        mode_t mode;
        bool member;      // the user is in node_group
        std::string said; // the whole of standard error
    };
    // Only a member of the group with mode 0660 opens the port; every other case must fail as not
    // opened with a null handle. A non-member of a group that may read and write is told to join
    // it; otherwise the message names the owning group and mode.
    const Case cases[] = {
        {"not in the group", group, 0660, false,
         "trawler: " + path_ +
             ": permission to open the port was refused; it belongs to group 'dialout'. Either "
             "join that group (sudo usermod -aG dialout $USER, then log out and in again) or " +
             rule},
        {"in the group", group, 0660, true, "trawler: using port " + path_ + "\n"},
        {"root's alone", 0, 0600, false,
         "trawler: " + path_ +
             ": permission to open the port was refused (owned by group 'root', mode 0600); " +
             rule},
        {"a group that may only read", group, 0640, true,
         "trawler: " + path_ +
             ": permission to open the port was refused (owned by group 'dialout', mode 0640); " +
             rule},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(path_.c_str(), 0, c.node_group), 0);
        ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
        auto tool = [&] {
            gid_t groups[] = {c.node_group};
            // setgroups and setgid must come before setuid, since after giving up root the process
            // can no longer change its groups; a count of 0 leaves no supplementary group. Exit 3
            // marks a failed change.
            if (setgroups(c.member ? 1 : 0, groups) != 0 || setgid(nobody) != 0 ||
                setuid(nobody) != 0)
                exit(3);
            FT_STATUS st = open_port();
            exit(c.member && c.mode == 0660 ? (st == FT_OK ? 0 : 1)
                                            : (st == FT_DEVICE_NOT_OPENED && !handle_ ? 0 : 1));
        };
        // testing::Eq compares the whole of standard error exactly.
        EXPECT_EXIT(tool(), testing::ExitedWithCode(0), testing::Eq(c.said));
    }
}

// reason is a piece of the expected message, looked for in standard error along with the path.
struct BadPort {
    const char *name;
    std::string path;
    FT_STATUS status;
    const char *reason; // on standard error
};

void PrintTo(const BadPort &p, std::ostream *os)
{
    *os << p.name;
}

class BadPortTest : public testing::TestWithParam<BadPort> {};

TEST_P(BadPortTest, FailsToOpenAndSaysWhy)
{
    FT_HANDLE h = nullptr;
    std::string path = GetParam().path;
    testing::internal::CaptureStderr();
    EXPECT_EQ(FT_OpenEx(path.data(), OPEN_BY_PORT_NAME, &h), GetParam().status);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(GetParam().path), std::string::npos) << err;
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
    EXPECT_EQ(h, nullptr);
}

// A path that does not exist is not found, while one that exists but is no terminal, as a device
// or a directory, is found but not opened.
INSTANTIATE_TEST_SUITE_P(
    Paths, BadPortTest,
    testing::Values(BadPort{"Missing", "/dev/ttyUSB-none", FT_DEVICE_NOT_FOUND, "No such file"},
                    BadPort{"NotATerminal", "/dev/null", FT_DEVICE_NOT_OPENED, "not a serial port"},
                    BadPort{"Directory", "/tmp", FT_DEVICE_NOT_OPENED, "Is a directory"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
