// Tests of the simulated remote unit on its own: the frames it builds, the
// sample image, the option texts, and the frame loop driven by a receiver in
// the test over a socket pair or a pseudo-terminal.
#include "remote_sim.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace rs = remote_sim;

namespace {

// The sample bytes for the given size and seed from offset 0: the whole that the tests compare
// pieces and dumps against.
std::vector<std::uint8_t> sample(std::uint64_t size, std::uint64_t seed = 1)
{
    std::vector<std::uint8_t> v(size);
    rs::fill_sample(seed, 0, v.data(), v.size());
    return v;
}

// Reads exactly n bytes; fails the test if they do not come within a few
// seconds (a safety net against hanging, not a measure of speed).
std::vector<std::uint8_t> read_exactly(int fd, std::size_t n)
{
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        // On a timeout or end of file the test is failed without stopping and the short vector is
        // returned, so callers needing the full length check its size; n of 0 returns an empty
        // vector at once.
        if (::poll(&p, 1, 5000) <= 0) {
            ADD_FAILURE() << "only " << got << " of " << n << " bytes arrived";
            out.resize(got);
            return out;
        }
        ssize_t r = ::read(fd, out.data() + got, n - got);
        if (r <= 0) {
            ADD_FAILURE() << "read ended after " << got << " of " << n << " bytes";
            out.resize(got);
            return out;
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}

// Bytes waiting without blocking.
std::size_t pending_bytes(int fd)
{
    std::size_t total = 0;
    std::uint8_t buf[4096];
    // Reads with a zero timeout until nothing more waits; the bytes are consumed and thrown away,
    // and end of file also ends the count.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return total;
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r <= 0)
            return total;
        total += static_cast<std::size_t>(r);
    }
}

void send_byte(int fd, std::uint8_t b)
{
    ASSERT_EQ(::write(fd, &b, 1), 1);
}

std::uint32_t frame_length(const std::vector<std::uint8_t> &f)
{
    // The length field: bytes 0 to 3, most significant first.
    return std::uint32_t(f[0]) << 24 | std::uint32_t(f[1]) << 16 | std::uint32_t(f[2]) << 8 | f[3];
}

bool frame_sound(const std::vector<std::uint8_t> &f)
{
    std::uint32_t len = frame_length(f);
    // Length 1 to kPayloadMax, byte 4 equal to the first payload byte at 32 and byte 5 to the last
    // at 31 + length. The length test comes first, so an oversize length such as 70000 is never
    // used as an index; a length-zero end frame is never sound, so callers test for it first.
    return len >= 1 && len <= rs::kPayloadMax && f[4] == f[32] && f[5] == f[31 + len];
}

struct SocketPair {
    // sim goes to the code under test and peer to the test; both stay -1 when socketpair fails.
    int sim = -1, peer = -1;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            sim = fds[0];
            peer = fds[1];
        }
    }
    ~SocketPair()
    {
        ::close(sim);
        ::close(peer);
    }
};

// Runs serve_dump on a thread while the test plays the receiver.
class DumpRun {
public:
    DumpRun(rs::ImageSource &image, rs::DumpOptions opts)
    {
        // The caller's stats and stop_fd are replaced by this run's own, so results are read from
        // run.stats and a stop goes through run.stop. The thread copies opts but holds image by
        // reference, so the image must outlive the run.
        opts.stats = &stats;
        opts.stop_fd = stop.fd();
        thread_ =
            std::thread([this, &image, opts] { result = rs::serve_dump(link.sim, image, opts); });
    }
    // Joining in the destructor body keeps link open for as long as serve_dump runs, since members
    // are destroyed only after the body.
    ~DumpRun() { finish(); }
    // result is read only after finish, whose join orders the thread's write before the test's
    // read.
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
    }
    int peer() const { return link.peer; }

    SocketPair link;
    rs::StopSignal stop;
    rs::Stats stats;
    rs::DumpResult result;

private:
    std::thread thread_;
};

} // namespace

TEST(Frame, HeaderCarriesBigEndianLengthAndCopiesOfFirstAndLastPayloadByte)
{
    // The 0x77 fill shows which bytes encode_header writes: bytes 6 to 31 must come back as zero.
    std::vector<std::uint8_t> f(rs::kFrameSize, 0x77);
    for (std::size_t i = 0; i < 300; ++i)
        f[32 + i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Length 0x0102 is 258: byte 4 copies f[32] = 1 and byte 5 copies f[289] = (257 * 7 + 1) mod
    // 256 = 8, so the two checks differ.
    rs::encode_header(f.data(), 0x0102);
    EXPECT_EQ(f[0], 0x00);
    EXPECT_EQ(f[1], 0x00);
    EXPECT_EQ(f[2], 0x01);
    EXPECT_EQ(f[3], 0x02);
    EXPECT_EQ(f[4], f[32]);
    EXPECT_EQ(f[5], f[31 + 0x102]);
    EXPECT_NE(f[4], f[5]);
    for (std::size_t i = 6; i < 32; ++i)
        EXPECT_EQ(f[i], 0) << "unused byte " << i;

    rs::encode_header(f.data(), 1); // one byte: both checks copy it
    EXPECT_EQ(f[4], f[32]);
    EXPECT_EQ(f[5], f[32]);

    // At the largest payload, byte 5 copies the frame's very last byte.
    rs::encode_header(f.data(), rs::kPayloadMax);
    EXPECT_EQ(frame_length(f), 63416u);
    EXPECT_EQ(f[5], f[rs::kFrameSize - 1]);
}

TEST(SampleImage, AnyPieceEqualsTheSameRangeOfTheWhole)
{
    const auto whole = sample(1000);
    // Offsets and sizes lie on both sides of 8 and include an empty read.
    for (std::uint64_t off : {0, 1, 7, 8, 13, 500}) {
        for (std::size_t n : {0, 1, 5, 8, 9, 100}) {
            std::vector<std::uint8_t> piece(n);
            // A fresh SampleImage for each piece, so no piece can depend on earlier reads.
            rs::SampleImage(1000).read(off, piece.data(), n);
            EXPECT_TRUE(
                std::equal(piece.begin(), piece.end(), whole.begin() + static_cast<long>(off)))
                << "offset " << off << " size " << n;
        }
    }
    // A different seed gives different bytes.
    EXPECT_NE(sample(64, 1), sample(64, 2));
    // Not a constant or short-period fill.
    EXPECT_NE(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 8),
              std::vector<std::uint8_t>(whole.begin() + 8, whole.begin() + 16));
}

TEST(SampleImage, WrittenFileHoldsTheSampleBytes)
{
    char path[] = "/tmp/sim_test_imgXXXXXX";
    // mkstemp makes a unique file; it is closed here and written over by path.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::uint64_t size = (1 << 20) + 12345; // more than one write chunk
    rs::write_sample_image(path, size, 9);
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == sample(size, 9));
    // FileImage must report the file's size and read its last 100 bytes back.
    rs::FileImage file(path);
    EXPECT_EQ(file.size(), size);
    std::vector<std::uint8_t> piece(100);
    file.read(size - 100, piece.data(), 100);
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), got.end() - 100));
    ::unlink(path);
}

TEST(Options, FaultTexts)
{
    struct Case {
        const char *text;
        rs::FaultKind kind;
        std::uint64_t frame;
        std::uint32_t count, value, dump;
    };
    // Fields a case leaves out come back as frame 0, count 1 and dump 0. byte= and hex= are
    // hexadecimal without a prefix (55 is 0x55), while frame= takes decimal or 0x. The oversize
    // length defaults to 63417, one past kPayloadMax, and the hang-up point to 31724, half the
    // 63448-byte frame.
    const Case cases[] = {
        {"bad-a", rs::FaultKind::kBadCheckA, 0, 1, 0, 0},
        {"bad-b,frame=3,count=2", rs::FaultKind::kBadCheckB, 3, 2, 0, 0},
        {"oversize,length=70000,dump=2", rs::FaultKind::kOversize, 0, 1, 70000, 2},
        {"oversize", rs::FaultKind::kOversize, 0, 1, 63417, 0},
        {"stray,byte=55", rs::FaultKind::kStrayByte, 0, 1, 0x55, 0},
        {"stray,byte=0x0", rs::FaultKind::kStrayByte, 0, 1, 0, 0},
        {"silence,frame=0x10", rs::FaultKind::kSilence, 16, 1, 0, 0},
        {"silence,frame=1,sends=2", rs::FaultKind::kSilence, 1, 1, 2, 0},
        {"cut,frame=2,bytes=100", rs::FaultKind::kCutShort, 2, 1, 100, 0},
        {"hangup,frame=1", rs::FaultKind::kHangUp, 1, 1, 31724, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        rs::Fault f = rs::parse_fault(c.text);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.frame, c.frame);
        EXPECT_EQ(f.count, c.count);
        EXPECT_EQ(f.value, c.value);
        EXPECT_EQ(f.dump, c.dump);
    }
    struct BytesCase {
        const char *text;
        rs::FaultKind kind;
        std::vector<std::uint8_t> bytes;
    };
    // lead defaults to one zero byte; hex digits go in pairs, in either case.
    for (const BytesCase &c :
         {BytesCase{"lead", rs::FaultKind::kLeadBytes, {0}},
          BytesCase{"lead,frame=2,hex=0000", rs::FaultKind::kLeadBytes, {0, 0}},
          BytesCase{"trail,hex=55aA", rs::FaultKind::kTrailBytes, {0x55, 0xAA}}}) {
        SCOPED_TRACE(c.text);
        rs::Fault f = rs::parse_fault(c.text);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.bytes, c.bytes);
    }
    // Also rejected: a count of 0, a byte over 0xFF, an oversize length that fits, a cut of the
    // whole frame, an odd or empty hex string, and keys that do not belong to the kind.
    for (const char *bad :
         {"", "bogus", "bad-a,frame", "bad-a,frame=x", "bad-a,count=0", "bad-a,byte=1",
          "stray,byte=100", "oversize,length=63416", "cut,bytes=63448", "silence,frame=-1",
          "lead,hex=", "lead,hex=0", "lead,hex=zz", "trail,byte=1", "stray,hex=00"}) {
        EXPECT_THROW(rs::parse_fault(bad), std::invalid_argument) << bad;
    }
}

TEST(Options, ReplyTexts)
{
    // Six commands, each answered with 0xF0 unless told otherwise.
    rs::Replies r = rs::default_replies();
    EXPECT_EQ(r.size(), 6u);
    for (auto &[cmd, bytes] : r) {
        EXPECT_EQ(bytes, std::vector<std::uint8_t>{0xF0}) << int(cmd);
    }
    // Names map as check 0xF3, dump 0xF4, loader 0xF8 and readbuffer 0xFA; retry stands for 0xF1,
    // none for no reply, and a reply may be several bytes with or without 0x.
    rs::parse_reply("check=retry", r);
    rs::parse_reply("dump=none", r);
    rs::parse_reply("loader=55", r);
    rs::parse_reply("readbuffer=f0,0xf1", r);
    EXPECT_EQ(r[0xF3], std::vector<std::uint8_t>{0xF1});
    EXPECT_TRUE(r[0xF4].empty());
    EXPECT_EQ(r[0xF8], std::vector<std::uint8_t>{0x55});
    EXPECT_EQ(r[0xFA], (std::vector<std::uint8_t>{0xF0, 0xF1}));
    // 0xFB was not named, so it keeps its default.
    EXPECT_EQ(r[0xFB], std::vector<std::uint8_t>{0xF0});
    // all= sets every command's reply at once.
    rs::parse_reply("all=none", r);
    for (auto &[cmd, bytes] : r) {
        EXPECT_TRUE(bytes.empty()) << int(cmd);
    }
    // Rejected: a missing =, an unknown command, bad hex, a value over 0xFF and a trailing comma.
    for (const char *bad : {"check", "eject=ok", "check=zz", "check=100", "check=f0,"})
        EXPECT_THROW(rs::parse_reply(bad, r), std::invalid_argument) << bad;
}

TEST(Options, Sizes)
{
    // K, M and G in either case are powers of 1024, and 0x gives hexadecimal; fractions, signs,
    // unknown suffixes and values that overflow are rejected.
    EXPECT_EQ(rs::parse_size("0"), 0u);
    EXPECT_EQ(rs::parse_size("63417"), 63417u);
    EXPECT_EQ(rs::parse_size("4K"), 4096u);
    EXPECT_EQ(rs::parse_size("32M"), 32u << 20);
    EXPECT_EQ(rs::parse_size("4g"), 4ull << 30);
    EXPECT_EQ(rs::parse_size("0x10"), 16u);
    for (const char *bad : {"", "M", "1.5M", "-1", "12Q", "99999999999999999999G"})
        EXPECT_THROW(rs::parse_size(bad), std::invalid_argument) << bad;
}

// A clean dump: every frame in order, each payload the next piece of the
// image, and the end frame after the last acknowledgement.
TEST(ServeDump, SendsTheImageFrameByFrameAndEndsWithALengthZeroFrame)
{
    struct Case {
        std::uint64_t size;
        std::uint32_t payload;
    };
    // An empty image (only the end frame), one byte, three frames with a 5-byte last, and 2500
    // bytes at 1000 per frame giving 1000, 1000 and 500.
    for (const Case c : {Case{0, rs::kPayloadMax}, Case{1, rs::kPayloadMax},
                         Case{2 * 63416 + 5, rs::kPayloadMax}, Case{2500, 1000}}) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " payload " + std::to_string(c.payload));
        rs::MemoryImage image(sample(c.size));
        std::vector<std::uint64_t> acked_at;
        rs::Hooks hooks;
        // Only the third argument is used: the payload bytes acknowledged so far, which run 1000,
        // 2000, 2500 in the last case.
        hooks.on_ack = [&](std::uint64_t, std::uint8_t, std::uint64_t acked) {
            acked_at.push_back(acked);
        };
        rs::DumpOptions opts;
        opts.payload = c.payload;
        opts.hooks = &hooks;
        DumpRun run(image, opts);
        std::vector<std::uint8_t> received;
        for (;;) {
            auto f = read_exactly(run.peer(), rs::kFrameSize);
            ASSERT_EQ(f.size(), rs::kFrameSize);
            std::uint32_t len = frame_length(f);
            if (len == 0)
                break;
            ASSERT_TRUE(frame_sound(f));
            EXPECT_LE(len, c.payload);
            // The payload area past the length is zero-filled.
            EXPECT_TRUE(
                std::all_of(f.begin() + 32 + len, f.end(), [](std::uint8_t b) { return b == 0; }));
            received.insert(received.end(), f.begin() + 32, f.begin() + 32 + len);
            send_byte(run.peer(), rs::kOk);
        }
        run.finish();
        EXPECT_EQ(run.result.end, rs::DumpEnd::kComplete);
        EXPECT_TRUE(received == image.bytes());
        // Frames needed, rounded up: 2500 at 1000 gives 3, an empty image 0.
        const std::uint64_t frames = (c.size + c.payload - 1) / c.payload;
        EXPECT_EQ(run.stats.frames_sent, frames);
        EXPECT_EQ(run.stats.acks_ok, frames);
        EXPECT_EQ(run.stats.end_frames, 1u);
        EXPECT_EQ(run.stats.payload_acked, c.size);
        // Every frame, the end frame too, goes out at the full kFrameSize whatever its length.
        EXPECT_EQ(run.stats.bytes_sent, (frames + 1) * rs::kFrameSize);
        ASSERT_EQ(acked_at.size(), frames);
        for (std::size_t i = 0; i < frames; ++i)
            EXPECT_EQ(acked_at[i], std::min<std::uint64_t>((i + 1) * c.payload, c.size));
    }
}

// Faults that spoil a frame: the spoilt sends come first, then the same frame
// sound, and the receiver's 0xF1 is what brings each resend.
TEST(ServeDump, SpoiltFramesComeAgainAfterRetry)
{
    struct Case {
        const char *fault;
        bool stray;
    };
    // Frames count from 0, so frame 1 is the second of the three full frames.
    for (const Case c : {Case{"bad-a,frame=1,count=2", false}, Case{"bad-b,frame=1", false},
                         Case{"oversize,frame=1,length=70000", false},
                         Case{"stray,frame=1,byte=55,count=2", true}}) {
        SCOPED_TRACE(c.fault);
        rs::Fault fault = rs::parse_fault(c.fault);
        rs::MemoryImage image(sample(3 * 63416));
        rs::DumpOptions opts;
        opts.faults = {fault};
        DumpRun run(image, opts);
        std::vector<std::uint8_t> received;
        std::uint32_t spoilt = 0;
        for (;;) {
            std::size_t extra = 0;
            // While frame 1 still has spoilt sends due, a stray byte comes before it; reading it
            // here keeps the frame that follows aligned.
            if (c.stray && received.size() == 63416 && spoilt < fault.count) {
                auto s = read_exactly(run.peer(), 1);
                ASSERT_EQ(s.size(), 1u);
                EXPECT_EQ(s[0], 0x55);
                extra = 1;
            }
            auto f = read_exactly(run.peer(), rs::kFrameSize);
            ASSERT_EQ(f.size(), rs::kFrameSize);
            if (frame_length(f) == 0)
                break;
            if (extra) { // the frame itself is sound; the receiver would have read it shifted
                ++spoilt;
                send_byte(run.peer(), rs::kRetry);
                continue;
            }
            if (!frame_sound(f)) {
                ++spoilt;
                EXPECT_EQ(received.size(), 63416u) << "only frame 1 is spoilt";
                // The oversize fault only puts 70000 in the header; the frame is still kFrameSize
                // bytes.
                if (fault.kind == rs::FaultKind::kOversize) {
                    EXPECT_EQ(frame_length(f), 70000u);
                }
                send_byte(run.peer(), rs::kRetry);
                continue;
            }
            received.insert(received.end(), f.begin() + 32, f.begin() + 32 + frame_length(f));
            send_byte(run.peer(), rs::kOk);
        }
        run.finish();
        // Each spoilt send costs one extra frame, one resend and one 0xF1.
        EXPECT_EQ(spoilt, fault.count);
        EXPECT_TRUE(received == image.bytes());
        EXPECT_EQ(run.stats.frames_sent, 3u + fault.count);
        EXPECT_EQ(run.stats.resends, fault.count);
        EXPECT_EQ(run.stats.acks_retry, fault.count);
    }
}

// A sound frame answered with 0xF1 is sent again unchanged, as often as asked.
// Bytes planned before or after a frame go out around it on its first
// sending only; after the end frame too.
TEST(ServeDump, LeadAndTrailBytesGoOutAroundTheirFrame)
{
    // Two full frames, so frame 2 is the end frame and the trail byte follows it.
    rs::MemoryImage image(sample(2 * 63416));
    rs::DumpOptions opts;
    opts.faults = {rs::parse_fault("lead,frame=1,hex=0000"),
                   rs::parse_fault("trail,frame=2,hex=55")};
    DumpRun run(image, opts);
    EXPECT_TRUE(frame_sound(read_exactly(run.peer(), rs::kFrameSize)));
    send_byte(run.peer(), rs::kOk);
    // Had the lead bytes been missing, this read would have taken the start of frame 1's header
    // instead.
    EXPECT_EQ(read_exactly(run.peer(), 2), (std::vector<std::uint8_t>{0, 0}));
    EXPECT_TRUE(frame_sound(read_exactly(run.peer(), rs::kFrameSize)));
    send_byte(run.peer(), rs::kRetry);
    EXPECT_TRUE(frame_sound(read_exactly(run.peer(), rs::kFrameSize))) << "sent again without lead";
    send_byte(run.peer(), rs::kOk);
    EXPECT_EQ(frame_length(read_exactly(run.peer(), rs::kFrameSize)), 0u);
    EXPECT_EQ(read_exactly(run.peer(), 1), std::vector<std::uint8_t>{0x55});
    run.finish();
    EXPECT_EQ(run.result.end, rs::DumpEnd::kComplete);
    // Four frames (0, 1, 1 again and the end frame) and three planned bytes: 4 * 63448 + 3.
    EXPECT_EQ(run.stats.bytes_sent, 4 * rs::kFrameSize + 3);
}

// A drop request leaves out the next bytes of the frame going out, once, as
// a real adapter's overflow would; the frame sent again after 0xF1 is whole.
TEST(ServeDump, DropRequestLeavesOutPartOfAFrameOnce)
{
    rs::MemoryImage image(sample(63416));
    // Set before the run starts, so the drop falls on the first 1000 bytes of frame 0, and the
    // sender takes it, leaving 0.
    std::atomic<std::uint32_t> drop{1000};
    rs::DumpOptions opts;
    opts.drop_request = &drop;
    DumpRun run(image, opts);
    auto part = read_exactly(run.peer(), rs::kFrameSize - 1000);
    EXPECT_EQ(drop.load(), 0u);
    // A tenth of a second for any bytes beyond the short frame to arrive; pending_bytes then
    // consumes whatever came.
    usleep(100000);
    EXPECT_EQ(pending_bytes(run.peer()), 0u) << "only the rest of the frame came";
    send_byte(run.peer(), rs::kRetry);
    auto whole = read_exactly(run.peer(), rs::kFrameSize);
    EXPECT_TRUE(frame_sound(whole));
    // What came is the frame from byte 1000 on, matching the same range of the frame sent again.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin() + 1000));
    send_byte(run.peer(), rs::kOk);
    EXPECT_EQ(frame_length(read_exactly(run.peer(), rs::kFrameSize)), 0u);
    run.finish();
    EXPECT_EQ(run.result.end, rs::DumpEnd::kComplete);
}

TEST(ServeDump, ResendsAFrameAsOftenAsItIsRejected)
{
    rs::MemoryImage image(sample(100));
    // A 100-byte image: one data frame, then the end frame.
    DumpRun run(image, {});
    auto first = read_exactly(run.peer(), rs::kFrameSize);
    for (int i = 0; i < 3; ++i) {
        send_byte(run.peer(), rs::kRetry);
        EXPECT_TRUE(read_exactly(run.peer(), rs::kFrameSize) == first);
    }
    send_byte(run.peer(), 0x42); // neither an acknowledgement nor a command
    send_byte(run.peer(), rs::kOk);
    EXPECT_EQ(frame_length(read_exactly(run.peer(), rs::kFrameSize)), 0u);
    run.finish();
    // The stray 0x42 counts as unexpected and leaves the frame still waiting for an
    // acknowledgement.
    EXPECT_EQ(run.stats.resends, 3u);
    EXPECT_EQ(run.stats.unexpected, 1u);
    EXPECT_EQ(run.result.end, rs::DumpEnd::kComplete);
}

// Faults that end the dump on our side: what went out before, and nothing after.
TEST(ServeDump, SilenceCutAndHangUpStopSendingAtTheirFrame)
{
    struct Case {
        const char *fault;
        std::size_t tail; // bytes of frame 1 sent
        rs::DumpEnd end;
    };
    for (const Case c :
         {Case{"silence,frame=1", 0, rs::DumpEnd::kSilent},
          Case{"cut,frame=1,bytes=1000", 1000, rs::DumpEnd::kSilent},
          Case{"hangup,frame=1,bytes=10", 10, rs::DumpEnd::kHangUp},
          Case{"silence,frame=2", 0, rs::DumpEnd::kSilent}}) { // frame 2 is the end frame
        SCOPED_TRACE(c.fault);
        // Frame 0 is full, frame 1 carries 3 bytes and frame 2 is the end frame.
        rs::MemoryImage image(sample(63416 + 3));
        rs::DumpOptions opts;
        opts.faults = {rs::parse_fault(c.fault)};
        DumpRun run(image, opts);
        auto f = read_exactly(run.peer(), rs::kFrameSize);
        ASSERT_TRUE(frame_sound(f));
        send_byte(run.peer(), rs::kOk);
        if (std::string(c.fault) == "silence,frame=2") {
            f = read_exactly(run.peer(), rs::kFrameSize);
            ASSERT_TRUE(frame_sound(f));
            send_byte(run.peer(), rs::kOk);
        }
        // serve_dump must return on its own after the fault; joining before reading means every
        // byte it sent is already waiting at the peer.
        run.finish();
        EXPECT_EQ(run.result.end, c.end);
        // With a tail of 0 nothing is read, and the check below then shows frame 1 sent nothing.
        auto tail = read_exactly(run.peer(), c.tail);
        if (c.tail) {
            // The first four bytes of frame 1 are its length, 3.
            EXPECT_EQ(frame_length(tail), 3u) << "the head of frame 1";
        }
        EXPECT_EQ(pending_bytes(run.peer()), 0u);
        // No case gets as far as an end frame, not even the silence at frame 2.
        EXPECT_EQ(run.stats.end_frames, 0u);
    }
}

TEST(ServeDump, FaultLimitedToOneDumpLeavesTheOthersSound)
{
    rs::MemoryImage image(sample(10));
    rs::Stats stats;
    rs::DumpOptions opts;
    opts.stats = &stats;
    // dump=2 limits the fault to the second of three serve_dump calls made with these options; the
    // 10-byte image needs one frame.
    opts.faults = {rs::parse_fault("bad-a,dump=2")};
    SocketPair link;
    for (int dump = 1; dump <= 3; ++dump) {
        // The thread captures by reference and is joined at the end of each pass, before the next
        // starts.
        std::thread t([&] { rs::serve_dump(link.sim, image, opts); });
        auto f = read_exactly(link.peer, rs::kFrameSize);
        EXPECT_EQ(frame_sound(f), dump != 2) << "dump " << dump;
        if (!frame_sound(f)) {
            send_byte(link.peer, rs::kRetry);
            f = read_exactly(link.peer, rs::kFrameSize);
        }
        send_byte(link.peer, rs::kOk);
        EXPECT_EQ(frame_length(read_exactly(link.peer, rs::kFrameSize)), 0u);
        t.join();
    }
    // stats is shared by the three calls, so it counts all three dumps and the single resend.
    EXPECT_EQ(stats.dumps, 3u);
    EXPECT_EQ(stats.resends, 1u);
}

TEST(ServeDump, CommandInsteadOfAckOrStopEndsTheDump)
{
    rs::MemoryImage image(sample(10));
    {
        DumpRun run(image, {});
        read_exactly(run.peer(), rs::kFrameSize);
        // A command where an acknowledgement was due ends the dump and comes back in
        // pending_command, for the command loop to answer.
        send_byte(run.peer(), rs::kCmdCheck);
        run.finish();
        EXPECT_EQ(run.result.end, rs::DumpEnd::kInterrupted);
        EXPECT_EQ(run.result.pending_command, rs::kCmdCheck);
    }
    {
        DumpRun run(image, {});
        read_exactly(run.peer(), rs::kFrameSize);
        // The stop signal, raised from the test thread, wakes serve_dump while it waits for the
        // acknowledgement.
        run.stop.raise();
        run.finish();
        EXPECT_EQ(run.result.end, rs::DumpEnd::kStopped);
    }
    {
        DumpRun run(image, {});
        read_exactly(run.peer(), rs::kFrameSize);
        ::shutdown(run.link.peer, SHUT_WR);
        run.finish();
        EXPECT_EQ(run.result.end, rs::DumpEnd::kLinkClosed);
    }
}

// The command loop: each command's planned reply, the dump after its reply,
// and bytes that are no command left unanswered.
TEST(Serve, AnswersEachCommandWithItsReplyAndDumpsAfterTheDumpReply)
{
    rs::MemoryImage image(sample(5));
    rs::ServeOptions opts;
    // Check retries, restart answers two bytes, loader stays silent and slotbuffer answers 0x55.
    rs::parse_reply("check=retry", opts.replies);
    rs::parse_reply("restart=f0,f1", opts.replies);
    rs::parse_reply("loader=none", opts.replies);
    rs::parse_reply("slotbuffer=55", opts.replies);
    opts.image = &image;
    rs::Stats stats;
    // record_wire keeps every byte read from the link in stats.wire_in.
    stats.record_wire = true;
    rs::StopSignal stop;
    // The command loop counts into the dump's stats, and its stop_fd ends the loop as well as a
    // dump.
    opts.dump.stats = &stats;
    opts.dump.stop_fd = stop.fd();
    SocketPair link;
    rs::ServeEnd end{};
    std::thread t([&] { end = rs::serve(link.sim, opts); });

    const struct {
        std::uint8_t cmd;
        std::vector<std::uint8_t> reply;
    } cases[] = {{0xFA, {0xF0}},       {0xFB, {0x55}}, {0xF3, {0xF1}},
                 {0xF7, {0xF0, 0xF1}}, {0x13, {}},     {0xF8, {}}};
    // 0x13 is no command and loader is set to none; both are read as zero bytes, so a reply sent
    // wrongly would show up in the next read, the dump's 0xF0.
    for (const auto &c : cases) {
        send_byte(link.peer, c.cmd);
        EXPECT_EQ(read_exactly(link.peer, c.reply.size()), c.reply) << int(c.cmd);
    }
    send_byte(link.peer, rs::kCmdDump);
    // The dump reply goes out before the first frame.
    EXPECT_EQ(read_exactly(link.peer, 1), std::vector<std::uint8_t>{0xF0});
    auto f = read_exactly(link.peer, rs::kFrameSize);
    EXPECT_EQ(frame_length(f), 5u);
    send_byte(link.peer, rs::kOk);
    EXPECT_EQ(frame_length(read_exactly(link.peer, rs::kFrameSize)), 0u);
    send_byte(link.peer, rs::kCmdCheck);
    EXPECT_EQ(read_exactly(link.peer, 1), std::vector<std::uint8_t>{0xF1});
    // Nothing came beyond the planned replies.
    EXPECT_EQ(pending_bytes(link.peer), 0u);
    stop.raise();
    t.join();
    EXPECT_EQ(end, rs::ServeEnd::kStopped);
    // The five table commands other than 0x13, plus the dump and the later check, make seven; 0x13
    // is the one unexpected byte, and the 0xF0 acknowledgement counts as neither.
    EXPECT_EQ(stats.commands, 7u);
    EXPECT_EQ(stats.unexpected, 1u);
    // wire_in holds every byte read, the acknowledgement 0xF0 included.
    EXPECT_EQ(stats.wire_in,
              (std::vector<std::uint8_t>{0xFA, 0xFB, 0xF3, 0xF7, 0x13, 0xF8, 0xF4, 0xF0, 0xF3}));
}

// The pseudo-terminal: raw both ways (every byte value passes unchanged, no
// echo), and a hang-up makes the slave side's reads fail.
TEST(PtyPort, PassesEveryByteValueAndHangsUp)
{
    rs::PtyPort port;
    // O_NOCTTY keeps the test process from taking the pseudo-terminal as its controlling terminal.
    int slave = ::open(port.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    // Every byte value from 0 to 255 in both directions; a cooked terminal would change or swallow
    // some of them.
    ASSERT_EQ(::write(port.master(), all.data(), all.size()), 256);
    EXPECT_EQ(read_exactly(slave, 256), all);
    ASSERT_EQ(::write(slave, all.data(), all.size()), 256);
    EXPECT_EQ(read_exactly(port.master(), 256), all);
    // Had the master's bytes been echoed, another 256 would be waiting here.
    EXPECT_EQ(pending_bytes(port.master()), 0u) << "no echo";

    port.hang_up();
    std::uint8_t b;
    // After hang_up a read on the slave ends with end of file or an error instead of blocking.
    EXPECT_LE(::read(slave, &b, 1), 0);
    ::close(slave);
}

// The master does not read as hung up while the tool has the port closed.
TEST(PtyPort, ServesAcrossTheToolClosingAndReopeningThePort)
{
    rs::PtyPort port;
    rs::StopSignal stop;
    rs::ServeOptions opts;
    opts.dump.stop_fd = stop.fd();
    rs::ServeEnd end{};
    std::thread t([&] { end = rs::serve(port.master(), opts); });
    // Two runs, each opening and closing the slave; serve must not end in between, or the second
    // Check would go unanswered.
    for (int run = 0; run < 2; ++run) {
        int slave = ::open(port.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave, 0);
        send_byte(slave, rs::kCmdCheck);
        // No replies are planned, so Check gets the default 0xF0.
        EXPECT_EQ(read_exactly(slave, 1), std::vector<std::uint8_t>{0xF0});
        ::close(slave);
    }
    stop.raise();
    t.join();
    EXPECT_EQ(end, rs::ServeEnd::kStopped);
}
