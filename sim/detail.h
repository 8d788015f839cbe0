// What the simulator's own files share and nobody else needs.
#pragma once

#include "remote_sim.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace remote_sim::detail {

[[noreturn]] inline void throw_errno(const std::string &what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

struct CommandName {
    std::uint8_t code;
    const char *name;
};
inline constexpr CommandName kCommandNames[] = {
    {kCmdReadBuffer, "readbuffer"}, {kCmdSlotBuffer, "slotbuffer"},
    {kCmdCheck, "check"},           {kCmdDump, "dump"},
    {kCmdRestart, "restart"},       {kCmdReturnToLoader, "loader"},
};

// Decimal, or hexadecimal with a 0x prefix; throws std::invalid_argument
// naming what.
std::uint64_t parse_int(const std::string &text, const std::string &what);

} // namespace remote_sim::detail
