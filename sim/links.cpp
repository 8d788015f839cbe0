/*
 * Opens the links the simulator can serve on when it does not make its own pseudo-terminal: a
 * connection to a Unix stream socket that another program listens on, and an existing serial
 * device switched to raw mode. Each constructor either leaves a non-blocking descriptor in fd_ or
 * closes what it opened and throws std::system_error carrying the errno of the call that failed.
 * hang_up() closes the descriptor and sets fd_ to -1, so the destructor's own call after an
 * explicit hang-up does nothing.
 */
#include "links.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace remote_sim {

namespace {

[[noreturn]] void fail(int err, const std::string &what)
{
    throw std::system_error(err, std::generic_category(), what);
}

} // namespace

SocketLink::SocketLink(const std::string &path) : path_(path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path whose length equals the array
    // size is refused as well.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        fail(ENAMETOOLONG, "socket " + path + ": the path does not fit a socket address");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        fail(errno, "socket");
    if (::connect(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        // errno is saved before close(), which could overwrite it, so the thrown error names the
        // connect failure.
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        fail(e, "cannot connect to socket " + path);
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

SocketLink::~SocketLink()
{
    hang_up();
}

void SocketLink::hang_up()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

DeviceLink::DeviceLink(const std::string &path) : path_(path)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        fail(errno, "cannot open " + path);
    if (::tcgetattr(fd_, &saved_) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        fail(e, path + ": not a serial device");
    }
    termios t = saved_;
    ::cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    // Hardware and software flow control are both cleared, so any byte value passes both ways and
    // no modem line holds back sending.
    t.c_cflag &= ~CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) {
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        fail(e, "cannot set up " + path);
    }
}

DeviceLink::~DeviceLink()
{
    hang_up();
}

void DeviceLink::hang_up()
{
    if (fd_ < 0)
        return;
    ::tcsetattr(fd_, TCSANOW, &saved_);
    ::close(fd_);
    fd_ = -1;
}

} // namespace remote_sim
