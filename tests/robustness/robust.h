// What the bad-input and signal tests share: the real trawler started as a
// child process, and the simulated remote unit served from a thread on a
// pseudo-terminal that the tool opens through TRAWLER_PORT.
#pragma once

#include "child.h"
#include "files.h"
#include "remote_sim.h"
#include "temp_dir.h"
#include "terminal_check.h"
#include "texts.h"
#include "unit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace robust {

namespace rs = remote_sim;
using kit::Bytes;
using kit::kConnectError;
using kit::kMenu;
using kit::kPause;
using kit::read_file;
using kit::same_terminal;
using kit::sample;
using kit::Unit;
using kit::wait_keys_mode;
using kit::write_file;
enum { kWaitMs = 30000 };

// trawler with TRAWLER_PORT set to port (when not empty) and the given
// arguments and keyboard.
kit::Options tool(const std::string &port, std::vector<std::string> args,
                  kit::Keys keys = kit::Keys::Pipe);

// A scratch folder that another user may look into, removed afterwards.
struct Scratch : kit::TempDir {
    Scratch() : TempDir("trawler-robust") { open_to_all(); }
};

testing::AssertionResult exited_with(int wait_status, int code);
inline testing::AssertionResult exited_zero(int wait_status)
{
    return exited_with(wait_status, 0);
}

} // namespace robust
