// The link model's arithmetic and the pacer's schedule, on a clock that only
// moves when the pacer sleeps.
#include "link_model.h"
#include "remote_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace rs = remote_sim;

namespace {

// Time stands still until the pacer sleeps, so each moment a piece is handed over can be checked
// exactly against the model's schedule.
class FakeClock : public rs::PaceClock {
public:
    double t = 100;
    double now() override { return t; }
    void sleep_until(double until) override
    {
        // A sleep toward a time already passed leaves the clock where it is, so time never runs
        // backwards.
        if (until > t)
            t = until;
    }
};

// One writer call as the test sees it: the clock time of the call, where the piece starts within
// the frame, and how many bytes it carries.
struct Piece {
    double at;
    std::size_t offset, length;
};

rs::LinkModel link(double rate, double latency_ms, double turnaround_us)
{
    rs::LinkModel m;
    m.bytes_per_second = rate;
    m.latency_ms = latency_ms;
    m.turnaround_us = turnaround_us;
    return m;
}

TEST(LinkModel, ParsesRateLatencyAndTurnaround)
{
    // Here M multiplies by 10^6, not 2^20 as in parse_size, so "8M" is 8e6 bytes per second; the
    // fields are rate, latency in milliseconds and turnaround in microseconds.
    rs::LinkModel m = rs::parse_link_model("8M,1,300");
    EXPECT_DOUBLE_EQ(m.bytes_per_second, 8e6);
    EXPECT_DOUBLE_EQ(m.latency_ms, 1);
    EXPECT_DOUBLE_EQ(m.turnaround_us, 300);

    // Without a third field the turnaround comes from default_turnaround_us of the rate, and k
    // takes a decimal fraction: 921.6k is 921600. The packet size follows the rate: 62 bytes here,
    // 510 at 8M.
    m = rs::parse_link_model("921.6k,16");
    EXPECT_DOUBLE_EQ(m.bytes_per_second, 921600);
    EXPECT_DOUBLE_EQ(m.turnaround_us, rs::default_turnaround_us(921600));
    EXPECT_EQ(m.packet_bytes(), 62u);
    EXPECT_EQ(rs::parse_link_model("8M,16").packet_bytes(), 510u);

    // Rejected: empty or missing fields, an unknown suffix, a rate of zero or below, a latency of
    // 256, a fourth field and a turnaround that is no number.
    for (const char *bad :
         {"", "8M", "8M,", ",16", "8X,16", "0,16", "-1M,16", "8M,256", "8M,1,2,3", "8M,1,x"})
        EXPECT_THROW(rs::parse_link_model(bad), std::invalid_argument) << bad;
}

TEST(LinkModel, EveryFrameWaitsForTheTimerUnlessItFillsWholePackets)
{
    // Full speed: 63448 = 1023 packets of 62 bytes + 22 bytes held back.
    rs::LinkModel fs = link(1e6, 16, 1000);
    EXPECT_EQ(fs.held_back(rs::kFrameSize), 22u);
    // Only the 63426 bytes of whole packets go at the rate; the 22-byte tail waits for the 16 ms
    // latency timer, giving 0.063426 + 0.016 s, and the frame adds the 1 ms turnaround.
    EXPECT_NEAR(fs.delivery_seconds(rs::kFrameSize), 63426 / 1e6 + 0.016, 1e-12);
    EXPECT_NEAR(fs.frame_seconds(rs::kFrameSize), 63426 / 1e6 + 0.016 + 0.001, 1e-12);
    // 6200 bytes are exactly 100 packets, so nothing waits for the timer.
    EXPECT_NEAR(fs.delivery_seconds(62 * 100), 6200 / 1e6, 1e-12); // whole packets go at once

    // A timer shorter than the tail's own transfer does not hurry it.
    rs::LinkModel slow_tail = link(1000, 1, 0);
    slow_tail.packet_payload = 62;
    // At 1000 bytes per second the 62 whole bytes take 0.062 s and the 38-byte tail 0.038 s,
    // longer than the 1 ms timer, so the total is 0.1 s.
    EXPECT_NEAR(slow_tail.delivery_seconds(100), 0.1, 1e-12);

    // Three frames of 63416 payload bytes for an image of 2 * 63416 + 1, then
    // the end frame without its turnaround.
    rs::LinkModel hs = link(8e6, 1, 250);
    double frame = hs.frame_seconds(rs::kFrameSize);
    // 2 * 63416 + 1 bytes need three data frames, each with its turnaround, then the end frame's
    // delivery alone.
    EXPECT_NEAR(hs.dump_seconds(2 * rs::kPayloadMax + 1, rs::kPayloadMax, rs::kFrameSize),
                3 * frame + hs.delivery_seconds(rs::kFrameSize), 1e-12);
    // An empty image still costs the end frame.
    EXPECT_NEAR(hs.dump_seconds(0, rs::kPayloadMax, rs::kFrameSize),
                hs.delivery_seconds(rs::kFrameSize), 1e-12);
}

TEST(FramePacer, HandsOverEachPieceWhenTheLinkWouldHaveDeliveredIt)
{
    FakeClock clock;
    const rs::LinkModel m = link(1e6, 16, 1000);
    rs::FramePacer pacer(m, clock);
    std::vector<std::uint8_t> frame(rs::kFrameSize);
    std::iota(frame.begin(), frame.end(), 0);

    std::vector<Piece> pieces;
    std::vector<std::uint8_t> sent;
    // Keeps the bytes as well as the timing, to show that the pieces together are the whole frame
    // in order.
    auto writer = [&](const std::uint8_t *p, std::size_t n) {
        pieces.push_back({clock.t, static_cast<std::size_t>(p - frame.data()), n});
        sent.insert(sent.end(), p, p + n);
        return true;
    };

    const double start = clock.t;
    ASSERT_TRUE(pacer.send(frame.data(), frame.size(), writer));
    EXPECT_EQ(sent, frame);
    ASSERT_GE(pieces.size(), 2u);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        // Each piece but the last is whole packets, handed over when the link would have carried
        // its last byte at 1e6 bytes per second.
        EXPECT_EQ(pieces[i].length % 62, 0u) << "piece " << i << " is not whole packets";
        EXPECT_NEAR(pieces[i].at, start + (pieces[i].offset + pieces[i].length) / 1e6, 1e-9)
            << "piece " << i;
    }
    // The 22 bytes left over go last, when the 16 ms latency timer runs out.
    EXPECT_EQ(pieces.back().length, 22u);
    EXPECT_NEAR(pieces.back().at, start + m.delivery_seconds(rs::kFrameSize), 1e-9);

    // After the acknowledgement the next frame waits for the turnaround.
    clock.t += 0.0005;
    pacer.acknowledged();
    const double acked = clock.t;
    pieces.clear();
    ASSERT_TRUE(pacer.send(frame.data(), frame.size(), writer));
    EXPECT_NEAR(pieces.front().at, acked + 0.001 + pieces.front().length / 1e6, 1e-9);
    EXPECT_NEAR(pieces.back().at, acked + m.frame_seconds(rs::kFrameSize), 1e-9);
}

TEST(FramePacer, StopsAtAFailedWrite)
{
    FakeClock clock;
    rs::FramePacer pacer(link(8e6, 1, 250), clock);
    std::vector<std::uint8_t> frame(rs::kFrameSize);
    int calls = 0;
    EXPECT_FALSE(pacer.send(frame.data(), frame.size(),
                            [&](const std::uint8_t *, std::size_t) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

// The unit's frame loop with a link model: the frames arrive whole and in
// order, and the dump takes at least as long as the model says (a sleep can
// only be late, so only the lower bound is looked at).
TEST(ServeDump, PacesItsFramesByTheLinkModel)
{
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Exactly two full payloads, so every frame's whole payload area is image and the receiver can
    // append it without reading the length.
    const std::uint64_t size = 2 * rs::kPayloadMax;
    rs::SampleImage image(size);
    const rs::LinkModel m = link(2e6, 5, 2000);
    rs::DumpOptions opts;
    opts.link = &m;

    std::vector<std::uint8_t> received;
    // Plays the receiver: reads whole frames, stops at the length-zero end frame or a failed read,
    // and acknowledges each other frame with kOk.
    std::thread receiver([&] {
        std::vector<std::uint8_t> frame(rs::kFrameSize);
        for (;;) {
            std::size_t got = 0;
            while (got < frame.size()) {
                ssize_t n = ::read(sv[1], frame.data() + got, frame.size() - got);
                if (n <= 0)
                    return;
                got += static_cast<std::size_t>(n);
            }
            if (rs::header_length(frame.data()) == 0)
                return;
            received.insert(received.end(), frame.begin() + rs::kFrameHeader, frame.end());
            const std::uint8_t ack = rs::kOk;
            if (::write(sv[1], &ack, 1) != 1)
                return;
        }
    });
    auto start = std::chrono::steady_clock::now();
    // The receiver is joined before the sockets close, so it never reads from a closed descriptor.
    rs::DumpResult r = rs::serve_dump(sv[0], image, opts);
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    receiver.join();
    ::close(sv[0]);
    ::close(sv[1]);

    EXPECT_EQ(r.end, rs::DumpEnd::kComplete);
    std::vector<std::uint8_t> want(size);
    // The expected bytes are fill_sample with seed 1 from offset 0, which the test takes to be
    // what SampleImage serves.
    rs::fill_sample(1, 0, want.data(), want.size());
    EXPECT_EQ(received, want);
    // A millisecond of slack below the model's figure, and no upper bound.
    EXPECT_GE(elapsed, m.dump_seconds(size, rs::kPayloadMax, rs::kFrameSize) - 1e-3);
}

} // namespace
