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

// Stores length big-endian in bytes 0 to 3 (0x00012345 becomes 00 01 23 45) and the two check
// bytes at 4 and 5, then zeroes the rest of the header.
void write_header(std::uint8_t *frame, std::uint32_t length, std::uint8_t check_a,
                  std::uint8_t check_b)
{
    frame[0] = static_cast<std::uint8_t>(length >> 24);
    frame[1] = static_cast<std::uint8_t>(length >> 16);
    frame[2] = static_cast<std::uint8_t>(length >> 8);
    frame[3] = static_cast<std::uint8_t>(length);
    frame[4] = check_a;
    frame[5] = check_b;
    std::memset(frame + 6, 0, kFrameHeader - 6);
}

// The checks are the first and last payload bytes, read from the frame itself, so the payload must
// already sit behind the header. A one-byte payload gives that byte twice, and an empty one gives
// two zeros.
void encode_header(std::uint8_t *frame, std::uint32_t length)
{
    write_header(frame, length, length ? frame[kFrameHeader] : 0,
                 length ? frame[kFrameHeader + length - 1] : 0);
}

std::vector<std::uint8_t> make_frame(const std::uint8_t *payload, std::uint32_t length)
{
    // The frame is always kFrameSize bytes, zero beyond the payload.
    std::vector<std::uint8_t> frame(kFrameSize, 0);
    if (length)
        std::memcpy(frame.data() + kFrameHeader, payload, length);
    encode_header(frame.data(), length);
    return frame;
}

} // namespace remote_sim
