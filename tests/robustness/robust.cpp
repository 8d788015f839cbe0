/*
 * Shared helpers for the robustness tests: a Unit that serves the simulated remote unit from its
 * own thread and records each command byte, builders for the tool's child options, sample data,
 * file helpers, a scratch folder, and assertions on terminal settings and exit status. Set options
 * and hooks before start(); the destructor stops and joins the thread.
 */
#include "robust.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace robust {

Unit::Unit()
{
    // The dump statistics point at this unit's own stats, so what the serving thread records there
    // can be read from the test.
    options.dump.stats = &stats;
}

Unit::~Unit()
{
    // Raise the stop signal before joining, so the serving thread, handed its fd in start(), can
    // finish.
    stop_.raise();
    if (thread_.joinable())
        thread_.join();
}

void Unit::start()
{
    auto user = hooks.on_command;
    // The byte is recorded before the user's hook runs, so commands() shows it even while that
    // hook blocks, as a gate does.
    hooks.on_command = [this, user](uint8_t cmd) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(cmd);
        }
        if (user)
            user(cmd);
    };
    options.dump.hooks = &hooks;
    options.dump.stop_fd = stop_.fd();
    thread_ = std::thread([this] { rs::serve(port.master(), options); });
}

Bytes Unit::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, so the caller keeps a snapshot while the thread may still
    // append.
    return commands_;
}

trawler_child::Options tool(const std::string &port, std::vector<std::string> args,
                            trawler_child::Keys keys)
{
    trawler_child::Options o;
    o.program = TRAWLER_BIN;
    o.args = std::move(args);
    // With an empty port, TRAWLER_PORT is left out of the environment.
    if (!port.empty())
        o.env = {{"TRAWLER_PORT", port}};
    o.keys = keys;
    return o;
}

Bytes sample(size_t n, uint64_t seed)
{
    Bytes b(n);
    rs::fill_sample(seed, 0, b.data(), n);
    return b;
}

Bytes read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

Scratch::Scratch()
{
    char tmpl[] = "/tmp/trawler-robust-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    // Everyone may enter and write here, so a test running as another user can use the folder.
    std::filesystem::permissions(dir_, std::filesystem::perms::all); // another user may look in
}

Scratch::~Scratch()
{
    std::error_code ec;
    // Folders a test made unreadable get owner rights back first, so remove_all can descend into
    // them; errors stay in ec.
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(dir_, ec);
}

testing::AssertionResult same_terminal(const termios &a, const termios &b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) != 0)
        return testing::AssertionFailure()
               << "terminal settings differ: lflag " << std::hex << a.c_lflag << " vs " << b.c_lflag
               << ", iflag " << a.c_iflag << " vs " << b.c_iflag;
    return testing::AssertionSuccess();
}

bool wait_keys_mode(int terminal_fd, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        termios t;
        // Non-canonical mode means the tool has switched to single keys; polled every millisecond
        // until the deadline.
        if (tcgetattr(terminal_fd, &t) == 0 && !(t.c_lflag & ICANON))
            return true;
        usleep(1000);
    }
    return false;
}

testing::AssertionResult exited_with(int st, int code)
{
    // A status of -1 means the child was still running, so it fails here.
    if (st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == code)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << trawler_child::describe_status(st) << ", not exited "
                                       << code;
}

} // namespace robust
