// Running the real trawler binary against the simulated remote unit: the
// unit served on a pseudo-terminal from a thread of the test, the tool started
// with TRAWLER_PORT pointing at it, its keys on a pipe or a terminal, and its
// standard output and error collected.
#pragma once

#include "remote_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>

namespace e2e {

namespace rs = remote_sim;

// Paths of the programs under test, given by CMake.
const char* trawler_path();
const char* remote_sim_path();

// ------------------------------------------------------------ expected text

inline const std::string kMenu =
    ">> Enter command!: \n>> 1 -> Readbuffer; 2 -> Slotbuffer; \n>> 3 -> Check; 4 -> Dump; \n"
    ">> 6 -> Break; 7 -> Restart; \n>> 8 -> Return to Loader; ESC -> Exit!\n";
inline const std::string kPause = "Press any key to continue . . .\n";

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

// ------------------------------------------------------------ the unit

// The simulated remote unit served from a thread of the test. Configure
// options and hooks before start(); everything the unit received is recorded
// in stats.wire_in. Each dump is also watched: at every acknowledgement the
// output file (watch_path) must hold the payloads acknowledged so far on top
// of what it held when the Dump command came, and that is recorded in
// file_violations.
class Unit {
 public:
  Unit();
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  void start();
  // Stops serving and waits for the thread; safe to call more than once.
  void stop();
  // Closes the link (a hang-up) as soon as the current step is done; may be
  // called from a hook.
  void hang_up_now();

  const std::string& port() const { return port_.path(); }

  rs::ServeOptions options;
  rs::Hooks hooks;       // the test's own hooks; run after the watch
  rs::Stats stats;
  std::string watch_path;
  std::vector<std::string> file_violations;
  // Every byte the unit received, in order; read it after stop().
  const std::vector<std::uint8_t>& received() const { return stats.wire_in; }

  // Waits (with a deadline) until the unit has seen n commands and
  // acknowledgements in all.
  bool wait_events(std::size_t n, int timeout_ms = 20000);

 private:
  rs::PtyPort port_;
  rs::StopSignal stop_;
  rs::Hooks chained_;
  std::thread thread_;
  std::atomic<bool> hang_up_{false};
  std::uint64_t dump_base_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t events_ = 0;
};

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

class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();  // kills the process if it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Output so far, read without waiting for the end.
  const std::string& out();
  // Waits (with a deadline) until standard output contains needle `times` times.
  bool wait_output(const std::string& needle, int times = 1, int timeout_ms = 20000);
  bool running();
  // Waits for the end (killing the process after timeout_ms) and returns
  // everything it wrote.
  Finished finish(int timeout_ms = 60000);

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs trawler OUT against unit with the given keys and returns once it ends.
Finished run_tool(Unit& unit, const std::vector<std::string>& args, const std::string& keys,
                  rlim_t file_size_limit = RLIM_INFINITY, std::atomic<pid_t>* pid_out = nullptr);

// ------------------------------------------------------------ files

// A fresh folder for one test, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<std::uint8_t> read_file(const std::string& path);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
bool exists(const std::string& path);
std::vector<std::uint8_t> sample(std::uint64_t size, std::uint64_t seed = 1);
// Compares two byte strings and says where they first differ.
testing::AssertionResult same_bytes(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want);
std::string hex(const std::vector<std::uint8_t>& bytes);

}  // namespace e2e
