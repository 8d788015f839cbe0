/*
 * Turns the --pace text into a LinkModel, computes from it how long frames and dumps take, and
 * paces a dump's frames to match. packet_bytes picks the packet size, and held_back gives the tail
 * of a frame that waits for the latency timer. delivery_seconds, frame_seconds and dump_seconds
 * build on those two. FramePacer keeps its own copy of the model and a PaceClock. send sleeps
 * until each piece of a frame would have crossed the link, and acknowledged, called when a frame's
 * acknowledgement arrives, sets the earliest start of the next send.
 */
#include "link_model.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace remote_sim {
namespace {

constexpr double kFullSpeedLimit = 1.5e6; // bytes per second
constexpr std::uint32_t kFullSpeedPacketPayload = 62;
constexpr std::uint32_t kHighSpeedPacketPayload = 510;

// Parses with strtod and refuses a sign, a non-finite value, an out-of-range result (errno is
// cleared first) and any text left over. With allow_suffix, one trailing k, M or G multiplies by a
// power of 1000: "921.6k" gives 921600, while "2kb" is refused.
double parse_number(const std::string &text, const std::string &what, bool allow_suffix)
{
    if (text.empty())
        throw std::invalid_argument(what + ": missing number");
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno != 0 || !std::isfinite(v) || text[0] == '-' || text[0] == '+')
        throw std::invalid_argument(what + ": not a number: '" + text + "'");
    std::string rest(end);
    if (allow_suffix && rest.size() == 1) {
        switch (rest[0]) {
        case 'k':
        case 'K':
            v *= 1e3;
            rest.clear();
            break;
        case 'm':
        case 'M':
            v *= 1e6;
            rest.clear();
            break;
        case 'g':
        case 'G':
            v *= 1e9;
            rest.clear();
            break;
        default: break;
        }
    }
    if (!rest.empty())
        throw std::invalid_argument(what + ": not a number: '" + text + "'");
    return v;
}

class MonotonicClock : public PaceClock {
public:
    double now() override
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    // Sleeps to an absolute time, so a sleep cut short by a signal restarts toward the same
    // instant. Rounding of the fraction can reach a full second, which is carried into tv_sec.
    void sleep_until(double t) override
    {
        if (t <= now())
            return;
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(t);
        ts.tv_nsec = static_cast<long>((t - static_cast<double>(ts.tv_sec)) * 1e9);
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec += 1;
            ts.tv_nsec -= 1000000000L;
        }
        while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
};

} // namespace

std::uint32_t LinkModel::packet_bytes() const
{
    if (packet_payload)
        return packet_payload;
    return bytes_per_second > kFullSpeedLimit ? kHighSpeedPacketPayload : kFullSpeedPacketPayload;
}

std::size_t LinkModel::held_back(std::size_t n) const
{
    return n % packet_bytes();
}

// At 1e6 bytes/s, 16 ms latency and 62-byte packets, a 1030-byte frame holds back 38 bytes. The
// wire takes 1.03 ms, but the timer ends at 0.992 + 16 ms, so delivery takes 16.992 ms.
double LinkModel::delivery_seconds(std::size_t n) const
{
    const double wire = static_cast<double>(n) / bytes_per_second;
    const std::size_t held = held_back(n);
    if (held == 0)
        return wire;
    // The tail goes when the timer runs out, which it started when the last
    // full packet went (and not before the tail itself has arrived).
    const double timer = static_cast<double>(n - held) / bytes_per_second + latency_ms * 1e-3;
    return std::max(wire, timer);
}

double LinkModel::frame_seconds(std::size_t n) const
{
    return delivery_seconds(n) + turnaround_us * 1e-6;
}

double LinkModel::dump_seconds(std::uint64_t image_bytes, std::uint32_t payload,
                               std::size_t frame_bytes) const
{
    // Frames round up, so 1000 image bytes at 300 per frame make 4. A payload of 0 counts no data
    // frames and leaves only the end frame's delivery.
    const std::uint64_t frames = payload ? (image_bytes + payload - 1) / payload : 0;
    return static_cast<double>(frames) * frame_seconds(frame_bytes) + delivery_seconds(frame_bytes);
}

double default_turnaround_us(double bytes_per_second)
{
    return bytes_per_second > kFullSpeedLimit ? 250 : 1000;
}

LinkModel parse_link_model(const std::string &text)
{
    const std::string what = "pace '" + text + "'";
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        std::size_t at = text.find(',', start);
        parts.push_back(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            break;
        start = at + 1;
    }
    if (parts.size() < 2 || parts.size() > 3)
        throw std::invalid_argument(what + ": expected RATE,LATENCY_MS[,TURNAROUND_US]");
    LinkModel m;
    m.bytes_per_second = parse_number(parts[0], what, true);
    if (m.bytes_per_second < 1)
        throw std::invalid_argument(what + ": the rate must be at least 1 byte per second");
    m.latency_ms = parse_number(parts[1], what, false);
    if (m.latency_ms > 255)
        throw std::invalid_argument(what + ": the latency timer goes up to 255 ms");
    m.turnaround_us = parts.size() == 3 ? parse_number(parts[2], what, false)
                                        : default_turnaround_us(m.bytes_per_second);
    return m;
}

std::string describe(const LinkModel &m)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%g MB/s, latency %g ms, turnaround %g us",
                  m.bytes_per_second / 1e6, m.latency_ms, m.turnaround_us);
    return buf;
}

PaceClock &monotonic_pace_clock()
{
    static MonotonicClock clock;
    return clock;
}

FramePacer::FramePacer(const LinkModel &model, PaceClock &clock) : model_(model), clock_(clock)
{
    const std::size_t packet = model_.packet_bytes();
    // Each piece is one millisecond's worth of whole packets, at least one packet. At 1e6 bytes/s
    // with 62-byte packets that is 16 packets, or 992 bytes; at 10000 bytes/s it is a single
    // packet.
    const std::size_t per_ms = static_cast<std::size_t>(model_.bytes_per_second / 1000.0);
    piece_ = std::max<std::size_t>(1, per_ms / packet) * packet;
}

bool FramePacer::send(const std::uint8_t *p, std::size_t n, const Writer &write)
{
    // The frame starts now, or at the turnaround after the last acknowledgement if that is later.
    // Each piece's deadline counts from that start, so a late piece does not shift the pieces
    // after it.
    const double start = std::max(clock_.now(), next_start_);
    const std::size_t body = n - model_.held_back(n);
    for (std::size_t at = 0; at < body;) {
        const std::size_t len = std::min(piece_, body - at);
        clock_.sleep_until(start + static_cast<double>(at + len) / model_.bytes_per_second);
        if (!write(p + at, len))
            return false;
        at += len;
    }
    if (body == n)
        return true;
    // The held-back tail goes when the latency timer would release it, at the time
    // delivery_seconds computes.
    clock_.sleep_until(start + model_.delivery_seconds(n));
    return write(p + body, n - body);
}

void FramePacer::acknowledged()
{
    next_start_ = clock_.now() + model_.turnaround_us * 1e-6;
}

} // namespace remote_sim
