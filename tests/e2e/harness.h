// Running the real trawler binary against the simulated remote unit: the
// unit served on a pseudo-terminal from a thread of the test (kit::Unit), the
// tool started with TRAWLER_PORT pointing at it, its keys on a pipe or a
// terminal, and its standard output matched line by line.
#pragma once

#include "child.h"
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
const char* trawler_path();
const char* remote_sim_path();

// ------------------------------------------------------------ expected text

using kit::kMenu;
using kit::kPause;

// The expected standard output, line by line; a line may be given as a
// regular expression where the tool's wording is its own (the lines it adds
// beyond the system's fixed messages) and only the numbers in it are fixed.
class Expect {
 public:
  Expect& text(const std::string& s);  // exact text, any number of whole lines
  Expect& like(const std::string& regex);  // one line matching the whole regex
  Expect& menu() { return text(kMenu); }
  Expect& pause() { return text(kPause); }
  // ">> MB received: %d!" for a running total of bytes.
  Expect& progress(std::uint64_t total);
  // The "Error: ... incomplete ... N bytes" line of a dump without its end.
  Expect& incomplete(std::uint64_t saved);
  // The ">> ..." rejection line of a frame whose length field says length.
  Expect& oversize(std::uint32_t length);
  // The check-byte rejection line with its four bytes and the length.
  Expect& checkbyte(std::uint8_t b4, std::uint8_t b32, std::uint8_t b5, std::uint8_t blast, std::uint32_t length);

  // The closing line of a dump and the summary after it: the bytes the dump
  // saved (their CRC32, MD5 and SHA-1 are computed here, apart from the tool),
  // the frames it accepted and those sent again, and whether the end frame came.
  Expect& done(const std::vector<std::uint8_t>& saved, std::uint64_t frames, std::uint64_t resent,
               bool ended);

  testing::AssertionResult matches(const std::string& out) const;

 private:
  struct Line {
    bool regex;
    std::string s;
  };
  std::vector<Line> lines_;
  std::string pending_;  // exact text not yet ended by a line break
};

// ------------------------------------------------------------ the unit and files

using kit::exists;
using kit::hex;
using kit::read_file;
using kit::sample;
using kit::TempDir;
using kit::Unit;
using kit::write_file;

// Compares two byte strings and says where they first differ.
testing::AssertionResult same_bytes(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want);

// ------------------------------------------------------------ the tool

struct Launch {
  std::vector<std::string> args;  // after the program's path
  std::string keys;               // standard input on a pipe, closed after these bytes
  int stdin_fd = -1;              // instead of the pipe: this descriptor (a terminal)
  bool controlling_terminal = false;  // new session with stdin_fd as its terminal
  std::string port;               // TRAWLER_PORT; unset when empty
  bool set_port = true;
  rlim_t file_size_limit = RLIM_INFINITY;
  std::string program;            // default: trawler_path()
  std::atomic<pid_t>* pid_out = nullptr;  // set as soon as the process exists
};

struct Finished {
  std::string out, err;
  int wait_status = 0;
  bool exited(int code = 0) const;
};

// One run of the tool (or of remote-sim) through kit::Child.
class Process {
 public:
  explicit Process(const Launch& launch);

  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Output so far, read without waiting for the end.
  std::string out() const { return child_ ? child_->out().text() : std::string(); }
  // Waits (with a deadline) until standard output contains needle `times` times.
  bool wait_output(const std::string& needle, int times = 1, int timeout_ms = 20000);
  bool running() { return child_ && child_->running(); }
  // Waits for the end (killing the process after timeout_ms) and returns
  // everything it wrote.
  Finished finish(int timeout_ms = 60000);

 private:
  std::unique_ptr<kit::Child> child_;  // kills the process if it is still running
};

// Runs trawler OUT against unit with the given keys and returns once it ends.
Finished run_tool(Unit& unit, const std::vector<std::string>& args, const std::string& keys,
                  rlim_t file_size_limit = RLIM_INFINITY, std::atomic<pid_t>* pid_out = nullptr);

}  // namespace e2e
