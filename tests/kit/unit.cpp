/*
 * Runs the remote-unit simulator on its own thread against a pseudo-terminal's master side. launch
 * wraps the caller's hooks so that commands are recorded and events counted under mu_, waking
 * wait_events. When watch_path is set, every acknowledgement also checks the file's size against
 * the bytes acknowledged since the dump command. stop raises the stop signal and joins the thread;
 * the destructor calls it.
 */
#include "unit.h"

#include "files.h"

#include <chrono>
#include <sys/stat.h>

namespace rs = remote_sim;

namespace kit {

namespace {

std::uint64_t file_size(const std::string &path)
{
    struct stat st {};
    // A file that cannot be examined counts as 0 bytes.
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

} // namespace

Unit::Unit()
{
    stats.record_wire = true;
    options.image = nullptr;
}

Unit::~Unit()
{
    stop();
}

void Unit::start()
{
    launch(false);
}

void Unit::start_dump()
{
    launch(true);
}

void Unit::launch(bool dump_only)
{
    chained_.on_command = [this](std::uint8_t cmd) {
        // The watched file's size at the dump command is the base that acknowledged bytes are
        // added to.
        if (cmd == rs::kCmdDump && !watch_path.empty())
            dump_base_ = file_size(watch_path);
        {
            std::lock_guard<std::mutex> lock(mu_);
            commands_.push_back(cmd);
        }
        // The caller's hook runs outside the lock, and the event is counted only after it returns.
        if (hooks.on_command)
            hooks.on_command(cmd);
        std::lock_guard<std::mutex> lock(mu_);
        ++events_;
        cv_.notify_all();
    };
    chained_.on_frame = [this](std::uint64_t frame, std::uint32_t length, bool resend) {
        if (hooks.on_frame)
            hooks.on_frame(frame, length, resend);
    };
    chained_.on_ack = [this](std::uint64_t frame, std::uint8_t ack, std::uint64_t acked) {
        if (!watch_path.empty()) {
            std::uint64_t size = file_size(watch_path);
            // With a base of 100 and 4096 bytes acknowledged, a file of 4196 bytes is expected;
            // any other size is recorded in file_violations.
            if (size != dump_base_ + acked)
                file_violations.push_back("at 0x" + hex({ack}) + " for frame " +
                                          std::to_string(frame) + " the file holds " +
                                          std::to_string(size) + " bytes, expected " +
                                          std::to_string(dump_base_ + acked));
        }
        if (hooks.on_ack)
            hooks.on_ack(frame, ack, acked);
        std::lock_guard<std::mutex> lock(mu_);
        ++events_;
        cv_.notify_all();
    };
    chained_.on_dump_end = hooks.on_dump_end;
    options.dump.hooks = &chained_;
    options.dump.stats = &stats;
    options.dump.stop_fd = stop_.fd();
    thread_ = std::thread([this, dump_only] {
        if (on_thread_start)
            on_thread_start();
        bool hang_up = false;
        if (dump_only) {
            rs::DumpResult r = rs::serve_dump(pty_.master(), *options.image, options.dump);
            // In dump-only mode the thread calls on_dump_end with the result after serve_dump
            // returns.
            if (hooks.on_dump_end)
                hooks.on_dump_end(r);
            hang_up = r.end == rs::DumpEnd::kHangUp;
        } else {
            hang_up = rs::serve(pty_.master(), options) == rs::ServeEnd::kHangUp;
        }
        // The terminal is hung up when serving ended in a hang-up or when hang_up_now asked for
        // one.
        if (hang_up || hang_up_)
            pty_.hang_up();
        if (on_thread_end)
            on_thread_end();
    });
}

void Unit::stop()
{
    stop_.raise();
    // The thread is joined only when it was started, so stopping a unit that never started just
    // raises the signal.
    if (thread_.joinable())
        thread_.join();
}

void Unit::hang_up_now()
{
    // hang_up_ is set before the stop is raised, so the thread sees it once serving returns.
    hang_up_ = true;
    stop_.raise();
}

std::vector<std::uint8_t> Unit::commands() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return commands_;
}

bool Unit::wait_events(std::size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mu_);
    // Events are counted over the unit's whole life; the wait returns false when fewer than n
    // arrived within the timeout.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return events_ >= n; });
}

} // namespace kit
