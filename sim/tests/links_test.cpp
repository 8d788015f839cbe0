// The links remote-sim serves on besides its own pseudo-terminal: a Unix
// socket another program listens on (as QEMU's socket chardev does for an
// emulated USB serial adapter) and an existing serial device. The test plays
// the far end: the listening program, or the other end of the serial line.
#include "child.h"
#include "links.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace rs = remote_sim;
namespace fs = std::filesystem;

namespace {

// Up to n bytes, whatever has come within a few seconds (a guard against
// hanging, not a measure of speed); fewer when the link ends first.
std::vector<std::uint8_t> read_up_to(int fd, std::size_t n)
{
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            break;
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// Whether the far end sees the link end (end of file) within a few seconds.
bool ends(int fd)
{
    std::uint8_t b;
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1 && ::read(fd, &b, 1) == 0;
}

void send_byte(int fd, std::uint8_t b)
{
    ASSERT_EQ(::write(fd, &b, 1), 1);
}

std::vector<std::uint8_t> sample(std::size_t size)
{
    std::vector<std::uint8_t> v(size);
    rs::fill_sample(1, 0, v.data(), v.size());
    return v;
}

// A folder of its own under the temporary folder, removed at the end.
struct TempDir : kit::TempDir {
    TempDir() : kit::TempDir("links-test") {}
};

// A listening Unix socket, as the program that made the link holds it.
struct Listener {
    int fd = -1;
    explicit Listener(const std::string &path)
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Listener() { ::close(fd); }
    // The accepted connection, or -1 when none comes within a few seconds.
    int accept_one() const
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
            return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A pseudo-terminal standing for an existing serial device: DeviceLink opens
// the slave side by its path, the test is the far end on the master side.
struct FakeSerialDevice {
    int master = -1;
    std::string path;
    FakeSerialDevice()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0)
            return;
        path = name;
    }
    ~FakeSerialDevice() { ::close(master); }
};

std::string serialized(const termios &t)
{
    return std::string(reinterpret_cast<const char *>(&t), sizeof t);
}

// Plays one short session through a served link: a Check and a dump of a
// two-frame image, all acknowledged. Returns what the dump delivered.
std::vector<std::uint8_t> check_and_dump(int far_end)
{
    send_byte(far_end, rs::kCmdCheck);
    EXPECT_EQ(read_up_to(far_end, 1), std::vector<std::uint8_t>{rs::kOk});
    send_byte(far_end, rs::kCmdDump);
    EXPECT_EQ(read_up_to(far_end, 1), std::vector<std::uint8_t>{rs::kOk});
    std::vector<std::uint8_t> payload;
    for (int frame = 0; frame < 4; ++frame) {
        auto f = read_up_to(far_end, rs::kFrameSize);
        if (f.size() != rs::kFrameSize) {
            ADD_FAILURE() << "frame " << frame << " came short: " << f.size() << " bytes";
            break;
        }
        std::uint32_t len =
            std::uint32_t(f[0]) << 24 | std::uint32_t(f[1]) << 16 | std::uint32_t(f[2]) << 8 | f[3];
        if (len == 0)
            break;
        payload.insert(payload.end(), f.begin() + rs::kFrameHeader,
                       f.begin() + rs::kFrameHeader + len);
        send_byte(far_end, rs::kOk);
    }
    return payload;
}

} // namespace

// The unit serves every byte value through the connection, and keeps serving
// until the listening program closes its end.
TEST(SocketLink, ServesUntilTheOtherSideCloses)
{
    TempDir dir;
    const std::string path = (dir.path() / "adapter").string();
    Listener listener(path);
    ASSERT_GE(listener.fd, 0);
    rs::SocketLink link(path);
    int far_end = listener.accept_one();
    ASSERT_GE(far_end, 0);
    EXPECT_EQ(link.path(), path);

    rs::MemoryImage image(sample(rs::kPayloadMax + 300));
    rs::ServeOptions opts;
    opts.image = &image;
    rs::ServeEnd end = rs::ServeEnd::kStopped;
    std::thread server([&] { end = rs::serve(link.fd(), opts); });
    EXPECT_TRUE(check_and_dump(far_end) == image.bytes());
    ::close(far_end);
    server.join();
    EXPECT_EQ(end, rs::ServeEnd::kLinkClosed);
}

// Closing the link (the unit's hang-up) ends it for the listening program:
// for QEMU's emulated adapter, that is the adapter unplugged.
TEST(SocketLink, HangUpEndsTheConnection)
{
    TempDir dir;
    const std::string path = (dir.path() / "adapter").string();
    Listener listener(path);
    ASSERT_GE(listener.fd, 0);
    rs::SocketLink link(path);
    int far_end = listener.accept_one();
    ASSERT_GE(far_end, 0);
    link.hang_up();
    EXPECT_EQ(link.fd(), -1);
    EXPECT_TRUE(ends(far_end));
    ::close(far_end);
}

// The device is served raw both ways and gets its own settings back.
TEST(DeviceLink, ServesRawAndPutsTheSettingsBack)
{
    FakeSerialDevice device;
    ASSERT_FALSE(device.path.empty());
    int watcher =
        ::open(device.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC); // keeps the settings readable
    ASSERT_GE(watcher, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(watcher, &before), 0);
    ASSERT_TRUE(before.c_lflag & ECHO)
        << "a fresh pseudo-terminal echoes; the test needs a cooked start";
    {
        rs::DeviceLink link(device.path);
        termios raw{};
        ASSERT_EQ(::tcgetattr(watcher, &raw), 0);
        EXPECT_FALSE(raw.c_lflag & (ECHO | ICANON | ISIG));
        EXPECT_FALSE(raw.c_iflag & (IXON | IXOFF | ICRNL));
        EXPECT_FALSE(raw.c_oflag & OPOST);

        rs::MemoryImage image(sample(rs::kPayloadMax + 300));
        rs::ServeOptions opts;
        opts.image = &image;
        rs::StopSignal stop;
        opts.dump.stop_fd = stop.fd();
        std::thread server([&] { rs::serve(link.fd(), opts); });
        EXPECT_TRUE(check_and_dump(device.master) == image.bytes());
        stop.raise();
        server.join();
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(watcher, &after), 0);
    EXPECT_EQ(serialized(after), serialized(before));
    ::close(watcher);
}

TEST(Links, ErrorsNameThePath)
{
    TempDir dir;
    const std::string missing = (dir.path() / "missing").string();
    const std::string plain = (dir.path() / "plain").string();
    std::FILE *f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    const std::string long_path = (dir.path() / std::string(120, 'x')).string();
    struct Case {
        const char *what;
        std::function<void()> open;
        std::string path;
        int err;
    };
    const Case cases[] = {
        {"socket missing", [&] { rs::SocketLink l(missing); }, missing, ENOENT},
        {"socket on a plain file", [&] { rs::SocketLink l(plain); }, plain, ECONNREFUSED},
        {"socket path too long", [&] { rs::SocketLink l(long_path); }, long_path, ENAMETOOLONG},
        {"device missing", [&] { rs::DeviceLink l(missing); }, missing, ENOENT},
        {"device not a terminal", [&] { rs::DeviceLink l(plain); }, plain, ENOTTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.open();
            ADD_FAILURE() << "no error";
        } catch (const std::system_error &e) {
            EXPECT_EQ(e.code().value(), c.err) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------- remote-sim

namespace {

// Runs remote-sim with args; returns its exit status, standard error in err.
int run_remote_sim(const std::vector<std::string> &args, std::string &err)
{
    kit::Options o;
    o.program = REMOTE_SIM_PATH;
    o.args = args;
    o.keys = kit::Keys::Null;
    kit::Child child(o);
    int ws = child.wait_exit(30000);
    err = child.err().text();
    return ws != -1 && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

} // namespace

TEST(RemoteSimLinks, OptionsThatDoNotGoTogether)
{
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {{"--socket", "/tmp/s", "--device", "/dev/null"}, "exclude each other"},
        {{"--socket", "/tmp/s", "--", "true"}, "needs the pseudo-terminal"},
        {{"--device", "/dev/null", "--", "true"}, "needs the pseudo-terminal"},
        {{"--socket", "/tmp/s", "--link", "/tmp/l"}, "--link names the pseudo-terminal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        std::string err;
        EXPECT_EQ(run_remote_sim(c.args, err), 2);
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
}

// remote-sim on a socket: a planned hang-up closes the connection in the
// middle of the frame (the emulated adapter's unplug), and the unit ends.
TEST(RemoteSimLinks, HangUpFaultClosesTheSocketMidFrame)
{
    TempDir dir;
    const std::string path = (dir.path() / "adapter").string();
    Listener listener(path);
    ASSERT_GE(listener.fd, 0);
    std::string err;
    int status = -1;
    std::thread sim([&] {
        status = run_remote_sim(
            {"--socket", path, "--sample", "200K", "--fault", "hangup,frame=1,bytes=1000"}, err);
    });
    int far_end = listener.accept_one();
    ASSERT_GE(far_end, 0);
    send_byte(far_end, rs::kCmdDump);
    EXPECT_EQ(read_up_to(far_end, 1), std::vector<std::uint8_t>{rs::kOk});
    EXPECT_EQ(read_up_to(far_end, rs::kFrameSize).size(), rs::kFrameSize);
    send_byte(far_end, rs::kOk);
    EXPECT_EQ(read_up_to(far_end, rs::kFrameSize).size(), 1000u);
    EXPECT_TRUE(ends(far_end));
    ::close(far_end);
    sim.join();
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("hung up the link as planned"), std::string::npos) << err;
}

// Without a fault, the unit serves until the listening program goes away.
TEST(RemoteSimLinks, ServesTheSocketUntilTheOtherSideCloses)
{
    TempDir dir;
    const std::string path = (dir.path() / "adapter").string();
    Listener listener(path);
    ASSERT_GE(listener.fd, 0);
    std::string err;
    int status = -1;
    std::thread sim([&] { status = run_remote_sim({"--socket", path, "-q"}, err); });
    int far_end = listener.accept_one();
    ASSERT_GE(far_end, 0);
    for (int i = 0; i < 3; ++i) {
        send_byte(far_end, rs::kCmdCheck);
        EXPECT_EQ(read_up_to(far_end, 1), std::vector<std::uint8_t>{rs::kOk});
    }
    ::close(far_end);
    sim.join();
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("the other side closed the link"), std::string::npos) << err;
}

// The command run after -- gets the signals remote-sim ignores for itself
// back at their defaults: Ctrl+C must reach the tool, and a vanished reader
// must still end it.
TEST(RemoteSimCommand, RunsWithNoSignalIgnored)
{
    std::string out;
    ASSERT_EQ(
        run_remote_sim({"-q", "--", "sh", "-c", "grep '^SigIgn:' /proc/self/status >&2"}, out), 0);
    const std::size_t at = out.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << out;
    const unsigned long long ignored = std::strtoull(out.c_str() + at + 7, nullptr, 16);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE})
        EXPECT_FALSE(ignored >> (sig - 1) & 1) << "signal " << sig << " ignored: " << out;
}
