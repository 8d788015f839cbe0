// The simulated remote unit served on a pseudo-terminal from a thread of the
// test, for the real tool to open through TRAWLER_PORT.
#pragma once

#include "remote_sim.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kit {

// Configure options and hooks before start(); hooks run on the serving
// thread, after the unit's own bookkeeping. Everything the unit received is
// recorded in stats.wire_in. Each dump is also watched: at every
// acknowledgement the output file (watch_path) must hold the payloads
// acknowledged so far on top of what it held when the Dump command came, and
// each breach is recorded in file_violations.
class Unit {
public:
    Unit();
    ~Unit();
    Unit(const Unit &) = delete;
    Unit &operator=(const Unit &) = delete;

    void start();
    // Sends one dump of options.image at once, without waiting for a command;
    // its end comes to hooks.on_dump_end as a served dump's does.
    void start_dump();
    // Stops serving and waits for the thread; safe to call more than once.
    void stop();
    // Closes the link (a hang-up) as soon as the current step is done; may be
    // called from a hook.
    void hang_up_now();

    const std::string &port() const { return pty_.path(); }
    remote_sim::PtyPort &pty() { return pty_; }

    remote_sim::ServeOptions options;
    remote_sim::Hooks hooks;
    // Run on the serving thread before and after it serves (to bind it to a
    // CPU, or to measure its CPU time).
    std::function<void()> on_thread_start, on_thread_end;
    remote_sim::Stats stats;
    std::string watch_path;
    std::vector<std::string> file_violations;
    // Every byte the unit received, in order; read it after stop().
    const std::vector<std::uint8_t> &received() const { return stats.wire_in; }
    // The commands received so far, in order.
    std::vector<std::uint8_t> commands() const;

    // Waits (up to timeout_ms) until the unit has seen n commands and
    // acknowledgements in all.
    bool wait_events(std::size_t n, int timeout_ms = 20000);

private:
    void launch(bool dump_only);

    remote_sim::PtyPort pty_;
    remote_sim::StopSignal stop_;
    remote_sim::Hooks chained_;
    std::thread thread_;
    std::atomic<bool> hang_up_{false};
    std::uint64_t dump_base_ = 0;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t events_ = 0;
    std::vector<std::uint8_t> commands_;
};

} // namespace kit
