// The frame format and the command bytes on the wire.
#include "remote_sim.h"
#include "detail.h"

#include <cstring>

namespace remote_sim {

using detail::kCommandNames;

bool is_command(std::uint8_t b)
{
    for (const auto &c : kCommandNames)
        if (c.code == b)
            return true;
    return false;
}

int command_code(const std::string &name)
{
    for (const auto &c : kCommandNames)
        if (name == c.name)
            return c.code;
    return -1;
}

std::string command_name(std::uint8_t cmd)
{
    for (const auto &c : kCommandNames)
        if (c.code == cmd)
            return c.name;
    return "";
}

void encode_header(std::uint8_t *frame, std::uint32_t length)
{
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    frame[4] = length ? frame[kFrameHeader] : 0;
    frame[5] = length ? frame[kFrameHeader + length - 1] : 0;
    std::memset(frame + 6, 0, kFrameHeader - 6);
}

} // namespace remote_sim
