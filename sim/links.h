// The links remote-sim serves the tool on: the pseudo-terminal it makes
// itself, or a link someone else made: a Unix socket that another program
// listens on (such as a virtual machine's emulated serial adapter), or an
// existing serial device (such as one end of a null-modem pair).
#pragma once

#include "remote_sim.h"

#include <memory>
#include <string>

#include <termios.h>

namespace remote_sim {

class ServedLink {
public:
    virtual ~ServedLink() = default;
    // The descriptor serve() works on; non-blocking.
    virtual int fd() const = 0;
    // What the link is, for messages: a device path or a socket path.
    virtual const std::string &path() const = 0;
    // Closes the link: the other side sees it end (for a virtual machine's
    // emulated adapter, the adapter is unplugged).
    virtual void hang_up() = 0;
    // Whether the tool can open path() as its serial port (TRAWLER_PORT).
    virtual bool tool_opens_path() const { return false; }
};

// The pseudo-terminal remote-sim makes; the tool opens its slave side.
class PtyLink : public ServedLink {
public:
    PtyLink() = default; // throws std::system_error
    int fd() const override { return port_.master(); }
    const std::string &path() const override { return port_.path(); }
    void hang_up() override { port_.hang_up(); }
    bool tool_opens_path() const override { return true; }

private:
    PtyPort port_;
};

// A connection to a Unix stream socket that another program listens on.
// The link lasts until that program closes its end or hang_up() is called.
class SocketLink : public ServedLink {
public:
    explicit SocketLink(const std::string &path); // throws std::system_error
    ~SocketLink() override;
    SocketLink(const SocketLink &) = delete;
    SocketLink &operator=(const SocketLink &) = delete;
    int fd() const override { return fd_; }
    const std::string &path() const override { return path_; }
    void hang_up() override;

private:
    int fd_ = -1;
    std::string path_;
};

// An existing serial device, put in raw mode without flow control (its
// speed is left as it is); its settings are put back when it is closed.
class DeviceLink : public ServedLink {
public:
    explicit DeviceLink(const std::string &path); // throws std::system_error
    ~DeviceLink() override;
    DeviceLink(const DeviceLink &) = delete;
    DeviceLink &operator=(const DeviceLink &) = delete;
    int fd() const override { return fd_; }
    const std::string &path() const override { return path_; }
    void hang_up() override;

private:
    int fd_ = -1;
    std::string path_;
    termios saved_{};
};

} // namespace remote_sim
