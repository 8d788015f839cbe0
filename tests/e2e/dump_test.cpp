// Whole dumps through the real tool: clean images of the sizes around a
// frame's payload, and each fault the remote unit can make.
#include "harness.h"

namespace e2e {
namespace {

constexpr std::uint64_t P = rs::kPayloadMax; // 63416

// The wire as the unit saw it: the Dump command, then one acknowledgement per frame.
std::string dump_wire(const std::string &acks)
{
    return acks.empty() ? "F4" : "F4 " + acks;
}
std::uint64_t count_of(const std::string &acks, const std::string &ack)
{
    std::uint64_t n = 0;
    for (std::size_t at = acks.find(ack); at != std::string::npos; at = acks.find(ack, at + 1))
        ++n;
    return n;
}
std::string oks(std::uint64_t n)
{
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i)
        s += i ? " F0" : "F0";
    return s;
}

TEST(Dump, ImagesOfEverySizeArriveWholeWithTheirProgressLines)
{
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, P - 1, P, P + 1, 17 * P + 5}) {
        SCOPED_TRACE("image of " + std::to_string(size) + " bytes");
        TempDir dir;
        const std::string out = dir / "disc.bin";
        const auto img = sample(size, size + 1);
        rs::MemoryImage image(img);
        Unit unit;
        unit.options.image = &image;
        unit.watch_path = out;
        unit.start();
        Finished r = run_tool(unit, {out}, "4\x1b");
        unit.stop();

        Expect want;
        want.menu().text(kDumpStart);
        const std::uint64_t frames = (size + P - 1) / P;
        for (std::uint64_t f = 1; f <= frames; ++f)
            want.progress(std::min(f * P, size));
        want.done(img, frames, 0, true).menu().pause();
        EXPECT_TRUE(want.matches(r.out));
        EXPECT_TRUE(r.exited(0));
        EXPECT_EQ(hex(unit.received()), dump_wire(oks(frames)));
        if (size == 0) {
            EXPECT_FALSE(exists(out)) << "an empty dump touches no file";
        } else {
            EXPECT_TRUE(same_bytes(read_file(out), img));
        }
        EXPECT_TRUE(unit.file_violations.empty()) << join(unit.file_violations);
    }
}

// A fault case: what the unit does wrong, and what the tool must print, answer
// and keep.
struct FaultCase {
    const char *name;
    std::uint64_t size;
    std::vector<const char *> faults;
    const char *dump_reply; // nullptr: 0xF0
    // The dump's lines between ">> Dumping data!" and the closing line.
    std::function<void(Expect &, const std::vector<std::uint8_t> &)> lines;
    std::string acks;   // acknowledgements the unit must receive
    std::uint64_t kept; // bytes of the image the file must hold
    const char *keys = "4\x1b";
    int own_waits_ms = 0; // the frame timeouts the dump goes through
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class DumpFault : public testing::TestWithParam<FaultCase> {};

TEST_P(DumpFault, FileHoldsExactlyTheAcceptedFramesInOrder)
{
    const FaultCase &c = GetParam();
    TempDir dir;
    const std::string out = dir / "disc.bin";
    const auto img = sample(c.size, 7);
    rs::MemoryImage image(img);
    Unit unit;
    unit.options.image = &image;
    for (const char *f : c.faults)
        unit.options.dump.faults.push_back(rs::parse_fault(f));
    if (c.dump_reply)
        rs::parse_reply(std::string("dump=") + c.dump_reply, unit.options.replies);
    unit.watch_path = out;
    unit.start();
    Finished r = run_tool(unit, {out}, c.keys, RLIM_INFINITY, nullptr, c.own_waits_ms);
    unit.stop();

    Expect want;
    want.menu().text(kDumpStart);
    c.lines(want, img);
    const std::vector<std::uint8_t> kept(img.begin(), img.begin() + long(c.kept));
    want.done(kept, count_of(c.acks, "F0"), count_of(c.acks, "F1"), c.kept == c.size)
        .menu()
        .pause();
    EXPECT_TRUE(want.matches(r.out));
    EXPECT_TRUE(r.exited(c.kept == c.size ? 0 : 1)) << "a dump without its end frame is a failure";
    EXPECT_EQ(hex(unit.received()), dump_wire(c.acks));
    EXPECT_TRUE(same_bytes(read_file(out), kept));
    EXPECT_TRUE(unit.file_violations.empty()) << join(unit.file_violations);
}

// The length the tool reads when one byte b comes before a frame of length len.
std::uint32_t shifted_length(std::uint8_t b, std::uint32_t len)
{
    return std::uint32_t(b) << 24 | len >> 8;
}

const FaultCase kFaultCases[] = {
    {"BadCheckByteATwiceThenSound",
     3 * P,
     {"bad-a,frame=1,count=2"},
     nullptr,
     [](Expect &e, const auto &img) {
         e.progress(P);
         for (int i = 0; i < 2; ++i)
             e.checkbyte(img[P] ^ 0xFF, img[P], img[2 * P - 1], img[2 * P - 1], P);
         e.progress(2 * P).progress(3 * P);
     },
     "F0 F1 F1 F0 F0",
     3 * P},
    {"BadCheckByteBOnAOneBytePayload",
     P + 1,
     {"bad-b,frame=1"},
     nullptr,
     [](Expect &e, const auto &img) {
         e.progress(P).checkbyte(img[P], img[P], img[P] ^ 0xFF, img[P], 1).progress(P + 1);
     },
     "F0 F1 F0",
     P + 1},
    {"OversizeLength",
     3 * P,
     {"oversize,frame=2,length=70000"},
     nullptr,
     [](Expect &e, const auto &) { e.progress(P).progress(2 * P).oversize(70000).progress(3 * P); },
     "F0 F0 F1 F0",
     3 * P},
    {"StrayByteBeforeTheFirstFrame",
     2 * P,
     {"stray,frame=0,byte=aa"},
     nullptr,
     [](Expect &e, const auto &) {
         e.oversize(shifted_length(0xAA, P)).progress(P).progress(2 * P);
     },
     "F1 F0 F0",
     2 * P},
    // Stray bytes that make a frame's length read short: the frame is taken
    // only when no byte follows it, so none ends the dump or is cut to size.
    {"TwoZerosBeforeAFullFrame",
     3 * P,
     {"lead,frame=1,hex=0000"},
     nullptr,
     [](Expect &e, const auto &) {
         // Read from two bytes early: length 0, then P's low bytes as check bytes.
         e.progress(P).checkbyte(0xF7, 0, 0xB8, 0, 0).progress(2 * P).progress(3 * P);
     },
     "F0 F1 F0 F0",
     3 * P},
    // The same stray bytes, and the unit falls silent instead of sending the
    // frame again: a frame shifted to read length 0 is no end frame.
    {"TwoZerosBeforeAFullFrameThenSilence",
     3 * P,
     {"lead,frame=1,hex=0000", "silence,frame=1,sends=1"},
     nullptr,
     [](Expect &e, const auto &) { e.progress(P).checkbyte(0xF7, 0, 0xB8, 0, 0).incomplete(P); },
     "F0 F1",
     P,
     "4\x1b",
     kFrameTimeoutMs},
    {"OneZeroBeforeAPayloadUnder256",
     P + 200,
     {"lead,frame=1,hex=00"},
     nullptr,
     [](Expect &e, const auto &img) {
         e.progress(P).checkbyte(200, 0, img[P], 0, 0).progress(P + 200);
     },
     "F0 F1 F0",
     P + 200},
    {"OneZeroBeforeA512BytePayload",
     P + 512,
     {"lead,frame=1,hex=00"},
     nullptr,
     [](Expect &e, const auto &img) {
         // Read as a 2-byte frame whose check bytes happen to match.
         e.progress(P).checkbyte(0, 0, img[P], img[P], 2).progress(P + 512);
     },
     "F0 F1 F0",
     P + 512},
    {"EndFrameThenALateByteThenSilence",
     2 * P,
     {"trail,frame=2,hex=55"},
     nullptr,
     [](Expect &e, const auto &) { e.progress(P).progress(2 * P).checkbyte(0, 0, 0, 0, 0); },
     "F0 F0 F1",
     2 * P,
     "4\x1b",
     kFrameTimeoutMs},
    {"SecondReplyByteToDumpIsReadAsTheFrameStart",
     P + 10,
     {},
     "f0,55",
     [](Expect &e, const auto &) {
         e.oversize(shifted_length(0x55, P)).progress(P).progress(P + 10);
     },
     "F1 F0 F0",
     P + 10},
    {"DumpAnsweredWithRetryStillDumps",
     P + 3,
     {},
     "retry",
     [](Expect &e, const auto &) { e.progress(P).progress(P + 3); },
     "F0 F0",
     P + 3},
    {"SilenceAfterTwoFrames",
     3 * P,
     {"silence,frame=2"},
     nullptr,
     [](Expect &e, const auto &) { e.progress(P).progress(2 * P).incomplete(2 * P); },
     "F0 F0",
     2 * P,
     "4\x1b",
     kFrameTimeoutMs},
    {"FrameCutShortThenSilence",
     3 * P,
     {"cut,frame=1,bytes=30000"},
     nullptr,
     [](Expect &e, const auto &) { e.progress(P).incomplete(P); },
     "F0",
     P,
     "4\x1b",
     kFrameTimeoutMs},
    {"HangUpInTheMiddleOfAFrame",
     3 * P,
     {"hangup,frame=1,bytes=5000"},
     nullptr,
     [](Expect &e, const auto &) {
         e.progress(P).text("Error: Read Error. Closing\n").incomplete(P);
     },
     "F0",
     P},
};

INSTANTIATE_TEST_SUITE_P(Faults, DumpFault, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase> &i) {
                             return std::string(i.param.name);
                         });

} // namespace
} // namespace e2e
