// What the bad-input and signal tests share: the real trawler started as a
// child process, and the simulated remote unit served from a thread on a
// pseudo-terminal that the tool opens through TRAWLER_PORT.
#pragma once

#include "child.h"
#include "remote_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

namespace robust {

namespace rs = remote_sim;
using Bytes = std::vector<uint8_t>;

inline const std::string kMenu =
    ">> Enter command!: \n>> 1 -> Readbuffer; 2 -> Slotbuffer; \n>> 3 -> Check; 4 -> Dump; \n"
    ">> 6 -> Break; 7 -> Restart; \n>> 8 -> Return to Loader; ESC -> Exit!\n";
inline const std::string kPause = "Press any key to continue . . .\n";
inline const std::string kConnectError =
    "Error: Couldn't connect to USB Ulvo. Please check Installation\n";
enum { kWaitMs = 30000 };

// The simulated remote unit, serving from a thread until it is destroyed.
// Set options and hooks before start(); hooks run on the serving thread.
class Unit {
public:
    Unit();
    ~Unit();
    void start();
    // Commands received so far, in order.
    Bytes commands() const;

    rs::PtyPort port;
    rs::ServeOptions options;
    rs::Hooks hooks;
    rs::Stats stats;

private:
    rs::StopSignal stop_;
    std::thread thread_;
    mutable std::mutex mutex_;
    Bytes commands_;
};

// trawler with TRAWLER_PORT set to port (when not empty) and the given
// arguments and keyboard.
trawler_child::Options tool(const std::string &port, std::vector<std::string> args,
                            trawler_child::Keys keys = trawler_child::Keys::Pipe);

Bytes sample(size_t n, uint64_t seed = 1);
Bytes read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const Bytes &bytes);

// A scratch folder, removed afterwards.
class Scratch {
public:
    Scratch();
    ~Scratch();
    const std::filesystem::path &path() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Whether two terminal settings agree in everything a program may change.
testing::AssertionResult same_terminal(const termios &a, const termios &b);
// Waits until the tool has put its terminal into single-key mode.
bool wait_keys_mode(int terminal_fd, int timeout_ms = kWaitMs);

testing::AssertionResult exited_with(int wait_status, int code);
inline testing::AssertionResult exited_zero(int wait_status) { return exited_with(wait_status, 0); }

} // namespace robust
