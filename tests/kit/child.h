// Running the real trawler binary (or another program) as a child process:
// its keys on a pipe, on a pseudo-terminal (its controlling terminal), on a
// descriptor the caller holds, or on /dev/null; its standard output and
// error collected from pipes by reader threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/types.h>
#include <thread>
#include <utility>
#include <vector>

namespace kit {

enum class Keys { Pipe, Terminal, Given, Null };

struct Options {
    std::string program;
    std::vector<std::string> args;                        // after argv[0]
    std::vector<std::pair<std::string, std::string>> env; // set on top of ours
    std::vector<std::string> unset_env;
    Keys keys = Keys::Pipe;
    int given_fd = -1;                 // Keys::Given: the descriptor, left open here
    bool controlling_terminal = false; // Keys::Given: it becomes the controlling terminal
    uid_t uid = (uid_t)-1;             // when run as root: the user (and group) to run as
    rlim_t fsize = RLIM_INFINITY;      // the file-size limit it starts with
    // Standard output on a pseudo-terminal of its own, as on a user's screen,
    // instead of a pipe; what the tool writes is collected as it wrote it (the
    // terminal adds no carriage returns).
    bool output_terminal = false;
    // Stop reading standard output (close the pipe) once this much has come.
    size_t close_output_after = (size_t)-1;
    // Stop reading standard output, the pipe left open, once this much has
    // come, until release_output() or the child is gone: the child's writes
    // there fill the pipe and are held up (a stalled reader, Ctrl+S).
    size_t hold_output_after = (size_t)-1;
    // Standard error is a pipe that nobody reads: its read end is closed
    // before the child starts, so the child's first write there fails.
    bool error_unread = false;
    // A standard descriptor (0, 1 or 2) the child starts with closed, as some
    // launchers start a program; -1: none. What would have gone there is empty.
    int closed_fd = -1;
    // For measurements: the CPU the child is bound to (-1: any), the size of
    // its standard output's pipe (0: the system's), and a pause between two
    // reads of its output, so that a fast writer is not woken by every line.
    int cpu = -1;
    int pipe_size = 0;
    int read_every_ms = 0;
    // The watchdog: a child still running this long after it started is
    // killed, and what the test was waiting for and what the child wrote last
    // go to standard error (0: no watchdog, for soaks and benchmarks). The
    // default, 10 s (30 s under the sanitizers), is for a run that includes
    // none of the tool's own waits; a run that does (a 10 s frame timeout)
    // adds them on top. TRAWLER_TEST_WATCHDOG_MS in the environment changes
    // the default.
    int watchdog_ms = default_watchdog_ms();
    static int default_watchdog_ms();
    // With the watchdog: a child that writes more than this on standard
    // output or error is taken for a loop that prints without end.
    size_t flood_bytes = 16u << 20;
};

// Text that a stream has delivered so far, with a wait for what is to come.
class Collected {
public:
    // What came from offset from on.
    std::string text(size_t from = 0) const;
    size_t size() const;
    // Waits until needle occurs at least times times from offset from on,
    // or the stream ends, or timeout_ms passes; returns whether it does.
    bool wait_for(const std::string &needle, size_t times, int timeout_ms, size_t from = 0) const;
    size_t count(const std::string &needle, size_t from = 0) const;
    // Waits until the stream has ended; false when timeout_ms passed first.
    bool wait_end(int timeout_ms) const;
    void append(const char *data, size_t n);
    void finish();
    // What a wait_for is waiting for right now ("" when none is).
    std::string awaited() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable std::string awaited_;
    std::string text_;
    bool done_ = false;
};

class Child {
public:
    explicit Child(const Options &options); // throws std::system_error
    ~Child();                               // kills it if it still runs
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    // The pipe's write end, or the terminal's master side.
    int keys_fd() const { return keys_fd_; }
    // The terminal's slave side, held open here (Keys::Terminal only).
    int terminal_fd() const { return slave_fd_; }
    void send_keys(const std::string &keys);
    void close_keys();

    const Collected &out() const { return out_; }
    const Collected &err() const { return err_; }

    // Waits for the process to end: its wait status, or -1 when it has not
    // ended within timeout_ms (it is then killed).
    int wait_exit(int timeout_ms);
    bool running();
    // Waits until the child sleeps in a write to descriptor fd with no
    // signal that it can take pending (as /proc/PID shows its main thread):
    // a write it cannot get out of, with hold_output_after, until the
    // output is read again. False when it ended, or timeout_ms passed first.
    bool wait_writing(int fd, int timeout_ms);
    // Ends hold_output_after's hold: standard output is read again.
    void release_output();
    // Names the step the test is at, for the watchdog's report.
    void step(const std::string &what);
    // The watchdog's report once it has killed the child; empty before.
    std::string hung() const;
    // The CPU time and peak memory of the ended process (wait4's figures).
    const rusage &usage() const { return usage_; }

private:
    void watch(int limit_ms);

    pid_t pid_ = -1;
    int keys_fd_ = -1, slave_fd_ = -1;
    std::string name_; // the program and its arguments, for the report
    // reaped_ is guarded by watch_mutex_ as well: an unreaped pid cannot
    // belong to another process, so the watchdog may kill it.
    mutable std::mutex watch_mutex_;
    std::condition_variable watch_wake_;
    std::string step_ = "starting", hung_;
    bool watch_stop_ = false, flooded_ = false;
    size_t flood_bytes_ = 0;
    std::thread watchdog_;
    bool reaped_ = false;
    std::atomic<bool> gone_{false}; // reaped: the output readers need not pause
    std::atomic<bool> output_released_{false};
    int status_ = 0;
    rusage usage_ = {};
    Collected out_, err_;
    std::thread out_reader_, err_reader_;
};

// "exited 0", "killed by SIGINT", ...
std::string describe_status(int wait_status);

} // namespace kit
