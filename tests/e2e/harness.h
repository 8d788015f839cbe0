// Running the real trawler binary against the simulated remote unit: the
// unit served on a pseudo-terminal from a thread of the test (kit::Unit), the
// tool started with TRAWLER_PORT pointing at it, its keys on a pipe or a
// terminal, and its standard output matched line by line.
#pragma once

#include "child.h"
#include "expect.h"
#include "files.h"
#include "remote_sim.h"
#include "temp_dir.h"
#include "texts.h"
#include "unit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

namespace e2e {

namespace rs = remote_sim;

// Paths of the programs under test, given by CMake.
const char *trawler_path();
const char *remote_sim_path();

using kit::Expect;
using kit::join;
using kit::kDumpStart;
using kit::kMenu;
using kit::kPause;
using kit::same_bytes;

// ------------------------------------------------------------ the unit and files

using kit::exists;
using kit::hex;
using kit::read_file;
using kit::sample;
using kit::TempDir;
using kit::Unit;
using kit::write_file;

// ------------------------------------------------------------ the tool

struct Launch {
    std::vector<std::string> args;     // after the program's path
    std::string keys;                  // standard input on a pipe, closed after these bytes
    int stdin_fd = -1;                 // instead of the pipe: this descriptor (a terminal)
    bool controlling_terminal = false; // new session with stdin_fd as its terminal
    std::string port;                  // TRAWLER_PORT; unset when empty
    bool set_port = true;
    rlim_t file_size_limit = RLIM_INFINITY;
    std::string program;                   // default: trawler_path()
    std::atomic<pid_t> *pid_out = nullptr; // set as soon as the process exists
    // The tool's own waits this run includes (a frame timeout): the child's
    // watchdog allows them on top of its default.
    int own_waits_ms = 0;
};

struct Finished {
    std::string out, err;
    int wait_status = 0;
    bool exited(int code = 0) const;
};

// One run of the tool (or of remote-sim) through kit::Child.
class Process {
public:
    explicit Process(const Launch &launch);

    pid_t pid() const { return child_ ? child_->pid() : -1; }
    // Output so far, read without waiting for the end.
    std::string out() const { return child_ ? child_->out().text() : std::string(); }
    // Waits (with a deadline) until standard output contains needle `times` times.
    bool wait_output(const std::string &needle, int times = 1, int timeout_ms = 20000);
    bool running() { return child_ && child_->running(); }
    // Waits for the end (killing the process after timeout_ms) and returns
    // everything it wrote.
    Finished finish(int timeout_ms = 60000);

private:
    std::unique_ptr<kit::Child> child_; // kills the process if it is still running
};

// Runs trawler OUT against unit with the given keys and returns once it ends.
// own_waits_ms: as in Launch.
Finished run_tool(Unit &unit, const std::vector<std::string> &args, const std::string &keys,
                  rlim_t file_size_limit = RLIM_INFINITY, std::atomic<pid_t> *pid_out = nullptr,
                  int own_waits_ms = 0);
// A frame timeout, the tool's own 10 s wait for a frame that does not come.
constexpr int kFrameTimeoutMs = 10000;

} // namespace e2e
