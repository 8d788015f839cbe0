// link_model: how long a dump takes over a real FTDI adapter, and pacing the
// simulated unit's frames to match.
//
// Three things set the pace of a stop-and-wait dump over an FTDI chip:
//  - the byte rate the chip sustains towards the PC (about 1 MB/s for a
//    full-speed FIFO chip, about 8 MB/s for a high-speed one);
//  - the latency timer: the chip sends a full USB packet at once, but holds a
//    partly filled one back until its latency timer runs out (16 ms by default
//    on Linux, 1 ms with ASYNC_LOW_LATENCY). Every frame ends in such a packet
//    unless its size is a whole number of packets, so every frame waits once;
//  - the turnaround of the acknowledgement: from the PC's 0xF0 to the unit
//    starting the next frame (the USB OUT transfer waits for the next bus
//    (micro)frame, then the unit has to see the byte). The PC's own handling
//    of a frame is not part of it: in a paced simulation the real receiver
//    adds its own.
//
// LinkModel computes the expected times; FramePacer makes serve_dump send
// each frame's bytes no sooner than such a link would deliver them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace remote_sim {

struct LinkModel {
    double bytes_per_second = 1e6; // data bytes per second, chip to PC
    double latency_ms = 16;        // the chip's latency timer
    double turnaround_us = 1000;   // acknowledgement written -> next frame starts
    // Data bytes in one USB packet (a full-speed packet of 64 bytes carries 62,
    // a high-speed one of 512 carries 510: two are modem status). 0 chooses by
    // the rate: up to 1.5 MB/s full-speed, above it high-speed.
    std::uint32_t packet_payload = 0;

    std::uint32_t packet_bytes() const;
    // Bytes at the end of a frame of n bytes that wait for the latency timer:
    // the content of the last, partly filled packet (0 if n fills whole packets).
    std::size_t held_back(std::size_t n) const;
    // Seconds from the first byte of an n-byte frame entering the chip until the
    // PC has the whole frame.
    double delivery_seconds(std::size_t n) const;
    // Seconds for one data frame of n bytes: delivery plus turnaround.
    double frame_seconds(std::size_t n) const;
    // Seconds for a whole dump of image_bytes, cut into frames of frame_bytes
    // carrying payload bytes each: every data frame with its acknowledgement,
    // then the end frame's delivery.
    double dump_seconds(std::uint64_t image_bytes, std::uint32_t payload,
                        std::size_t frame_bytes) const;
};

// The turnaround assumed when none is given: one full-speed USB frame (1 ms),
// or two high-speed microframes (250 us).
double default_turnaround_us(double bytes_per_second);

// Parses "RATE,LATENCY_MS[,TURNAROUND_US]" as used by --pace: RATE in bytes
// per second with an optional k, M or G suffix (powers of 1000, fractions
// allowed: 1M, 8M, 921.6k); LATENCY_MS 0..255 (the chip's range) with
// fractions allowed; TURNAROUND_US defaults to default_turnaround_us(RATE).
// Throws std::invalid_argument.
LinkModel parse_link_model(const std::string &text);

// "8 MB/s, latency 16 ms, turnaround 250 us", for reports.
std::string describe(const LinkModel &model);

// The time source a FramePacer sleeps on; seconds on a monotonic clock.
class PaceClock {
public:
    virtual ~PaceClock() = default;
    virtual double now() = 0;
    virtual void sleep_until(double t) = 0;
};

// CLOCK_MONOTONIC with absolute sleeps.
PaceClock &monotonic_pace_clock();

// Paces the frames of one dump. Each frame is handed over in pieces of whole
// packets (about a millisecond's worth), each when its last byte would reach
// the PC; the held-back tail when the latency timer runs out; and a frame that
// follows an acknowledgement starts no sooner than the turnaround after it.
class FramePacer {
public:
    // write sends bytes on the link and returns false when it failed; sending
    // stops there.
    using Writer = std::function<bool(const std::uint8_t *p, std::size_t n)>;

    explicit FramePacer(const LinkModel &model, PaceClock &clock = monotonic_pace_clock());

    bool send(const std::uint8_t *p, std::size_t n, const Writer &write);
    // The acknowledgement of the last frame sent has just arrived.
    void acknowledged();

private:
    LinkModel model_;
    PaceClock &clock_;
    std::size_t piece_; // bytes per piece, a whole number of packets
    double next_start_ = 0;
};

} // namespace remote_sim
