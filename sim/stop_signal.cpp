// Waking a serving thread from another thread or a signal handler.
#include "remote_sim.h"
#include "detail.h"

#include <fcntl.h>
#include <unistd.h>

namespace remote_sim {

using detail::throw_errno;

StopSignal::StopSignal()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw_errno("pipe2");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

StopSignal::~StopSignal()
{
    ::close(read_fd_);
    ::close(write_fd_);
}

void StopSignal::raise() const
{
    const char c = 1;
    [[maybe_unused]] ssize_t w = ::write(write_fd_, &c, 1);
}

} // namespace remote_sim
