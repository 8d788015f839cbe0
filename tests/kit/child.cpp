#include "child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char **environ;

namespace kit {

namespace {

[[noreturn]] void throw_errno(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

int watchdog_from_environment()
{
    const char *ms = getenv("TRAWLER_TEST_WATCHDOG_MS");
    if (ms && *ms)
        return atoi(ms);
#if defined(__SANITIZE_ADDRESS__)
    return 30000; // the sanitizers slow the tool down
#else
    return 10000;
#endif
}

// A text as one readable line: control bytes escaped, long ones cut short.
std::string shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (out.size() >= 160) {
            out += "...";
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return "\"" + out + "\"";
}

// The last line a stream holds, even one not yet ended.
std::string last_line(const std::string &text)
{
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n')
        end--;
    size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return end > start ? text.substr(start, end - start) : std::string();
}

// How a reader thread reads a stream.
struct Reading {
    size_t limit = (size_t)-1; // then the pipe is closed
    size_t hold = (size_t)-1;  // then nothing is read until *released or *gone
    int pause_ms = 0;          // between two reads
    size_t flood = 0;          // beyond it nothing is kept (0: no bound)
    const std::atomic<bool> *released = nullptr, *gone = nullptr;
};

// Reads a stream into `into` until it ends or r.limit bytes have come.
// Beyond r.flood bytes the rest is read but not kept, and flooded() is
// called once.
// The pause between reads ends early once the child is gone (*gone): the
// pause is there to hold a running writer up, not to keep the test waiting.
void read_into(int fd, Collected *into, Reading r, std::function<void()> flooded)
{
    char buf[65536];
    size_t total = 0;
    while (total < r.limit) {
        size_t room = std::min(sizeof buf, r.limit - total);
        if (total < r.hold)
            room = std::min(room, r.hold - total);
        else
            while (!*r.released && !*r.gone)
                usleep(10000);
        ssize_t n = read(fd, buf, room);
        if (n > 0) {
            if (r.flood == 0 || total + (size_t)n <= r.flood)
                into->append(buf, (size_t)n);
            else if (total <= r.flood)
                flooded();
            total += (size_t)n;
            for (int slept = 0; slept < r.pause_ms && !*r.gone; slept += 20)
                usleep(20000);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    close(fd);
    into->finish();
}

// The first line of a small /proc file that starts with prefix (all of
// the file's first line when prefix is empty); empty when there is none.
std::string proc_line(const std::string &path, const std::string &prefix = "")
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return "";
    char line[512];
    std::string found;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, prefix.c_str(), prefix.size()) == 0) {
            found = line + prefix.size();
            break;
        }
    fclose(f);
    return found;
}

} // namespace

std::string Collected::text(size_t from) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return from < text_.size() ? text_.substr(from) : std::string();
}

size_t Collected::size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return text_.size();
}

static size_t occurrences(const std::string &text, const std::string &needle, size_t from)
{
    size_t n = 0;
    for (size_t at = text.find(needle, from); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        n++;
    return n;
}

size_t Collected::count(const std::string &needle, size_t from) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return occurrences(text_, needle, from);
}

bool Collected::wait_for(const std::string &needle, size_t times, int timeout_ms, size_t from) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    awaited_ = needle;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return done_ || occurrences(text_, needle, from) >= times; });
    awaited_.clear();
    return occurrences(text_, needle, from) >= times;
}

std::string Collected::awaited() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return awaited_;
}

bool Collected::wait_end(int timeout_ms) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; });
}

void Collected::append(const char *data, size_t n)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(data, n);
    }
    changed_.notify_all();
}

void Collected::finish()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

int Options::default_watchdog_ms()
{
    static const int ms = watchdog_from_environment();
    return ms;
}

Child::Child(const Options &o)
{
    name_ = o.program.substr(o.program.rfind('/') + 1);
    flood_bytes_ = o.flood_bytes;
    for (const auto &a : o.args)
        name_ += " " + a;
    // Everything the child needs is made before fork: after it, only calls
    // that are safe in a copy of a threaded process.
    std::vector<std::string> argv_s{o.program};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_s;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (auto &kv : o.env)
            replaced |= kv.first == name;
        for (auto &u : o.unset_env)
            replaced |= u == name;
        if (!replaced)
            env_s.push_back(entry);
    }
    for (auto &kv : o.env)
        env_s.push_back(kv.first + "=" + kv.second);
    std::vector<char *> envp;
    for (auto &e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2], keys[2] = {-1, -1};
    if (o.output_terminal) {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw_errno("openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        termios t;
        if (tcgetattr(slave, &t) == 0) {
            t.c_oflag &= ~(tcflag_t)OPOST;
            tcsetattr(slave, TCSANOW, &t);
        }
        out[0] = master;
        out[1] = slave;
    } else if (pipe2(out, O_CLOEXEC) != 0) {
        throw_errno("pipe");
    }
    if (pipe2(err, O_CLOEXEC) != 0)
        throw_errno("pipe");
    if (o.error_unread) {
        close(err[0]);
        err[0] = -1;
    }
    int stdin_fd = -1;
    switch (o.keys) {
    case Keys::Pipe:
        if (pipe2(keys, O_CLOEXEC) != 0)
            throw_errno("pipe");
        stdin_fd = keys[0];
        keys_fd_ = keys[1];
        break;
    case Keys::Terminal: {
        int master, slave;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
            throw_errno("openpty");
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        if (o.uid != (uid_t)-1 && geteuid() == 0 && fchown(slave, o.uid, (gid_t)-1) != 0)
            throw_errno("fchown");
        keys_fd_ = master;
        slave_fd_ = slave;
        stdin_fd = slave;
        break;
    }
    case Keys::Given: stdin_fd = o.given_fd; break;
    case Keys::Null: stdin_fd = open("/dev/null", O_RDONLY | O_CLOEXEC); break;
    }
    const bool controlling =
        o.keys == Keys::Terminal || (o.keys == Keys::Given && o.controlling_terminal);

    if (o.pipe_size > 0)
        fcntl(out[1], F_SETPIPE_SZ, o.pipe_size);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (o.cpu >= 0)
        CPU_SET(o.cpu, &cpus);

    pid_ = fork();
    if (pid_ < 0)
        throw_errno("fork");
    if (pid_ == 0) {
        if (o.cpu >= 0)
            sched_setaffinity(0, sizeof cpus, &cpus);
        if (controlling) {
            setsid();
            ioctl(stdin_fd, TIOCSCTTY, 0);
        }
        dup2(stdin_fd, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (o.closed_fd >= 0 && o.closed_fd <= 2)
            close(o.closed_fd);
        // Only the soft limit: the caller may lift it again while the tool runs.
        struct rlimit r = {o.fsize, RLIM_INFINITY};
        if (o.fsize != RLIM_INFINITY)
            setrlimit(RLIMIT_FSIZE, &r);
        // Signals as a shell would hand them over.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ})
            sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (o.uid != (uid_t)-1 && geteuid() == 0) {
            gid_t gid = (gid_t)o.uid;
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(o.uid) != 0)
                _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    if (o.keys == Keys::Pipe || o.keys == Keys::Null)
        close(stdin_fd);
    // A child that floods its output (a loop printing without end) is as
    // stuck as a silent one, and fills the memory: the watchdog ends it.
    const size_t flood = o.watchdog_ms > 0 ? o.flood_bytes : 0;
    auto flooded = [this] {
        {
            std::lock_guard<std::mutex> lock(watch_mutex_);
            flooded_ = true;
        }
        watch_wake_.notify_all();
    };
    Reading r;
    r.pause_ms = o.read_every_ms;
    r.flood = flood;
    r.released = &output_released_;
    r.gone = &gone_;
    Reading out_r = r;
    out_r.limit = o.close_output_after;
    out_r.hold = o.hold_output_after;
    out_reader_ = std::thread(read_into, out[0], &out_, out_r, flooded);
    if (err[0] >= 0)
        err_reader_ = std::thread(read_into, err[0], &err_, r, flooded);
    else
        err_.finish();
    if (o.watchdog_ms > 0)
        watchdog_ = std::thread(&Child::watch, this, o.watchdog_ms);
}

void Child::watch(int limit_ms)
{
    std::unique_lock<std::mutex> lock(watch_mutex_);
    const auto started = std::chrono::steady_clock::now();
    if (watch_wake_.wait_until(lock, started + std::chrono::milliseconds(limit_ms),
                               [&] { return watch_stop_ || reaped_ || flooded_; }) &&
        !flooded_)
        return;
    // Ended on its own but not yet reaped: nothing hangs.
    siginfo_t info = {};
    if (waitid(P_PID, (id_t)pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return;
    kill(pid_, SIGKILL);
    std::string awaited = out_.awaited();
    char after[96];
    if (flooded_)
        snprintf(after, sizeof after, "wrote more than %zu MiB without ending",
                 (size_t)(flood_bytes_ >> 20));
    else
        snprintf(after, sizeof after, "still ran after %.1f s", limit_ms / 1000.0);
    hung_ = "watchdog: " + name_ + " " + after + "; killed it. Step: " +
            (awaited.empty() ? step_ : "waiting for " + shown(awaited) + " on standard output") +
            "; its last output line: " + shown(last_line(out_.text())) +
            "; its last line on standard error: " + shown(last_line(err_.text()));
    fprintf(stderr, "kit: %s\n", hung_.c_str());
}

void Child::step(const std::string &what)
{
    std::lock_guard<std::mutex> lock(watch_mutex_);
    step_ = what;
}

std::string Child::hung() const
{
    std::lock_guard<std::mutex> lock(watch_mutex_);
    return hung_;
}

Child::~Child()
{
    {
        std::lock_guard<std::mutex> lock(watch_mutex_);
        watch_stop_ = true;
    }
    watch_wake_.notify_all();
    if (watchdog_.joinable())
        watchdog_.join();
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    gone_ = true;
    close_keys();
    if (slave_fd_ >= 0)
        close(slave_fd_);
    if (out_reader_.joinable())
        out_reader_.join();
    if (err_reader_.joinable())
        err_reader_.join();
}

void Child::send_keys(const std::string &keys)
{
    size_t done = 0;
    while (done < keys.size()) {
        ssize_t n = write(keys_fd_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw_errno("sending keys");
        done += (size_t)n;
    }
}

void Child::close_keys()
{
    if (keys_fd_ >= 0)
        close(keys_fd_);
    keys_fd_ = -1;
}

bool Child::running()
{
    std::lock_guard<std::mutex> lock(watch_mutex_);
    if (reaped_)
        return false;
    pid_t r = wait4(pid_, &status_, WNOHANG, &usage_);
    if (r == pid_) {
        reaped_ = true;
        gone_ = true;
        watch_wake_.notify_all();
    }
    return !reaped_;
}

bool Child::wait_writing(int fd, int timeout_ms)
{
    step("waiting for it to be held in a write to descriptor " + std::to_string(fd));
    const std::string proc = "/proc/" + std::to_string(pid_) + "/";
    // The system call it sleeps in and its arguments ("running" while it runs).
    char in_write[48];
    snprintf(in_write, sizeof in_write, "%ld 0x%x ", (long)SYS_write, (unsigned)fd);
    auto mask = [&](const char *field) {
        return strtoull(proc_line(proc + "status", field).c_str(), nullptr, 16);
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        // First no signal that would wake it from the write, then the write:
        // a signal sent before this call has been taken by then, and it is
        // back in the write (or in one still) after taking it.
        if (((mask("SigPnd:") | mask("ShdPnd:")) & ~mask("SigBlk:")) == 0 &&
            proc_line(proc + "syscall").rfind(in_write, 0) == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(2000);
    }
    return false;
}

void Child::release_output()
{
    output_released_ = true;
}

int Child::wait_exit(int timeout_ms)
{
    step("waiting for it to end");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard<std::mutex> lock(watch_mutex_);
            kill(pid_, SIGKILL);
            wait4(pid_, &status_, 0, &usage_);
            reaped_ = true;
            gone_ = true;
            watch_wake_.notify_all();
            return -1;
        }
        usleep(2000);
    }
    // The process is gone; its output pipes end once every copy is closed.
    out_.wait_end(2000);
    err_.wait_end(2000);
    return status_;
}

std::string describe_status(int st)
{
    if (st == -1)
        return "still running (killed)";
    if (WIFEXITED(st))
        return "exited " + std::to_string(WEXITSTATUS(st));
    if (WIFSIGNALED(st))
        return std::string("killed by SIG") + sigabbrev_np(WTERMSIG(st));
    return "status " + std::to_string(st);
}

} // namespace kit
