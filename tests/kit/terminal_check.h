// Checks on a terminal the tool was given as its keyboard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <termios.h>
#include <thread>

namespace kit {

// Whether two terminal settings agree in everything a program may change.
inline testing::AssertionResult same_terminal(const termios &now, const termios &before)
{
    if (now.c_iflag == before.c_iflag && now.c_oflag == before.c_oflag &&
        now.c_cflag == before.c_cflag && now.c_lflag == before.c_lflag &&
        std::memcmp(now.c_cc, before.c_cc, sizeof now.c_cc) == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << std::hex << "terminal settings differ: lflag " << now.c_lflag << " vs "
           << before.c_lflag << ", iflag " << now.c_iflag << " vs " << before.c_iflag;
}

// Waits (up to timeout_ms) until the tool has put the terminal into
// single-key mode.
inline bool wait_keys_mode(int terminal_fd, int timeout_ms = 30000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        termios t{};
        if (::tcgetattr(terminal_fd, &t) == 0 && !(t.c_lflag & ICANON))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace kit
