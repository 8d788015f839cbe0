// The pseudo-terminal that stands in for the adapter's serial port.
#include "remote_sim.h"
#include "detail.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace remote_sim {

using detail::throw_errno;

PtyPort::PtyPort()
{
    // O_NOCTTY keeps the pseudo-terminal from becoming this process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        throw_errno("posix_openpt");
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        int e = errno;
        ::close(master_);
        errno = e;
        throw_errno("cannot set up the pseudo-terminal");
    }
    path_ = name;
    // The slave side is opened and kept open here as well. On Linux, reads on the master fail with
    // EIO while no slave descriptor is open, so this keeps the link usable between runs of the
    // tool.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        int e = errno;
        if (slave_ >= 0)
            ::close(slave_);
        ::close(master_);
        errno = e;
        throw_errno("cannot open " + path_);
    }
    ::cfmakeraw(&tio);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPort::~PtyPort()
{
    hang_up();
}

void PtyPort::hang_up()
{
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    // Reset to -1 so the destructor's later call closes nothing twice.
    master_ = slave_ = -1;
}

} // namespace remote_sim
