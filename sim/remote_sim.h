// remote_sim: a stand-in for the remote unit at the far end of the adapter.
//
// It answers the one-byte commands and streams a disc image as dump frames,
// the way the console program does, on any file descriptor that carries the
// serial link (normally the master side of a pseudo-terminal whose slave the
// tool opens through TRAWLER_PORT). Faults can be planned at chosen frames so
// that the receiver's checks, retries and end-of-dump handling get exercised.
//
// The frame loop (serve_dump) is usable on its own: a benchmark hands it a
// descriptor, an image source and an empty fault plan, and reads the Stats.
// Images are read piecewise through ImageSource, never loaded whole, so images
// of several GiB stream in constant memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace remote_sim {

// ---------------------------------------------------------------- wire format

// Every dump frame is kFrameSize bytes: a 4-byte big-endian payload length,
// check byte A (copy of the first payload byte), check byte B (copy of the
// last payload byte), 26 unused bytes (sent as zeros), then the payload area,
// zero-padded to the end. A length of 0 marks the end of the dump.
inline constexpr std::size_t kFrameSize = 63448;
inline constexpr std::size_t kFrameHeader = 32;
inline constexpr std::size_t kPayloadMax = kFrameSize - kFrameHeader; // 63416

inline constexpr std::uint8_t kCmdReadBuffer = 0xFA;
inline constexpr std::uint8_t kCmdSlotBuffer = 0xFB;
inline constexpr std::uint8_t kCmdCheck = 0xF3;
inline constexpr std::uint8_t kCmdDump = 0xF4;
inline constexpr std::uint8_t kCmdRestart = 0xF7;
inline constexpr std::uint8_t kCmdReturnToLoader = 0xF8;
inline constexpr std::uint8_t kOk = 0xF0;    // command done / frame accepted
inline constexpr std::uint8_t kRetry = 0xF1; // command failed / frame rejected

// Whether b is one of the six command bytes above.
bool is_command(std::uint8_t b);

// Short names used on the command line ("readbuffer", "slotbuffer", "check",
// "dump", "restart", "loader") and back. command_code returns -1 for an
// unknown name; command_name returns "" for a byte that is no command.
int command_code(const std::string &name);
std::string command_name(std::uint8_t cmd);

// Fills the header of a frame whose payload (length bytes, at most
// kPayloadMax) already sits at frame + kFrameHeader: length, both check bytes
// and the zeroed unused bytes. length 0 gives the end frame.
void encode_header(std::uint8_t *frame, std::uint32_t length);
// Writes a header exactly as given, sound or not: the length, both check
// bytes and the zeroed unused bytes. For frames that break the rules on
// purpose (a length past the frame, a wrong check byte).
void write_header(std::uint8_t *frame, std::uint32_t length, std::uint8_t check_a,
                  std::uint8_t check_b);
// The payload length a frame's header gives. Here rather than in frame.cpp
// so that the benchmark's reference receiver, which needs nothing else of
// the simulator, links no C++ library.
inline std::uint32_t header_length(const std::uint8_t *frame)
{
    return static_cast<std::uint32_t>(frame[0]) << 24 | static_cast<std::uint32_t>(frame[1]) << 16 |
           static_cast<std::uint32_t>(frame[2]) << 8 | frame[3];
}
// A whole frame carrying payload (at most kPayloadMax bytes), header encoded;
// an empty payload gives the end frame.
std::vector<std::uint8_t> make_frame(const std::uint8_t *payload, std::uint32_t length);

// ---------------------------------------------------------------- images

// A disc image read piece by piece.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    virtual std::uint64_t size() const = 0;
    // Copies n bytes starting at offset (offset + n <= size()) into dst.
    // Throws std::system_error when the bytes cannot be read.
    virtual void read(std::uint64_t offset, std::uint8_t *dst, std::size_t n) = 0;
};

// An image file, read with pread; its size is taken when it is opened.
class FileImage : public ImageSource {
public:
    explicit FileImage(const std::string &path); // throws std::system_error
    ~FileImage() override;
    FileImage(const FileImage &) = delete;
    FileImage &operator=(const FileImage &) = delete;
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::uint8_t *dst, std::size_t n) override;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Bytes held in memory (small images in tests).
class MemoryImage : public ImageSource {
public:
    explicit MemoryImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    void read(std::uint64_t offset, std::uint8_t *dst, std::size_t n) override;
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// The deterministic sample image: a pseudo-random byte stream that depends
// only on the seed and the offset, so any piece can be made without the rest
// and a file written by write_sample_image holds exactly the same bytes.
class SampleImage : public ImageSource {
public:
    SampleImage(std::uint64_t size, std::uint64_t seed = 1) : size_(size), seed_(seed) {}
    std::uint64_t size() const override { return size_; }
    void read(std::uint64_t offset, std::uint8_t *dst, std::size_t n) override;

private:
    std::uint64_t size_;
    std::uint64_t seed_;
};

// The n sample bytes of the given seed that start at offset.
void fill_sample(std::uint64_t seed, std::uint64_t offset, std::uint8_t *dst, std::size_t n);
// Writes a sample image of size bytes to path (created or truncated).
// Throws std::system_error on failure.
void write_sample_image(const std::string &path, std::uint64_t size, std::uint64_t seed = 1);

// ---------------------------------------------------------------- faults

enum class FaultKind {
    kBadCheckA,  // check byte A does not match the first payload byte
    kBadCheckB,  // check byte B does not match the last payload byte
    kOversize,   // the length field says more than kPayloadMax
    kStrayByte,  // one extra byte is sent just before the frame
    kSilence,    // nothing more is sent: the frame and the rest never come
    kCutShort,   // only the first bytes of the frame are sent, then nothing
    kHangUp,     // the first bytes of the frame are sent, then the link is closed
    kLeadBytes,  // given bytes are sent just before the frame
    kTrailBytes, // given bytes are sent just after the frame (the end frame included)
};

// One planned fault. Frames are numbered from 0 in image order (a resent frame
// keeps its number); the end frame's number is the count of data frames.
struct Fault {
    FaultKind kind = FaultKind::kBadCheckA;
    std::uint64_t frame = 0;
    // kBadCheckA, kBadCheckB, kOversize, kStrayByte: how many sends of the frame
    // kLeadBytes, kTrailBytes: how many sends of the frame carry the fault;
    // later sends are sound. Unused by the others.
    std::uint32_t count = 1;
    // kStrayByte: the stray byte's value. kOversize: the length sent.
    // kCutShort and kHangUp: how many bytes of the frame go out first.
    // kSilence: how many sends of the frame go out before the silence.
    // Unused by the others. default_value() gives each kind's default.
    std::uint32_t value = 0;
    // Which dump of the session it applies to, counted from 1 (Stats::dumps);
    // 0 applies it to every dump.
    std::uint32_t dump = 0;
    // kLeadBytes and kTrailBytes: the bytes sent.
    std::vector<std::uint8_t> bytes;
};

std::uint32_t default_value(FaultKind kind);
std::string fault_kind_name(FaultKind kind);

// Parses "KIND[,frame=N][,count=N][,dump=N][,byte=N][,length=N][,bytes=N][,sends=N][,hex=HEX]" as
// used by remote-sim --fault, with KIND one of bad-a, bad-b, oversize, stray,
// silence, cut, hangup, lead, trail (hex= gives lead's and trail's bytes as
// hex digits, two a byte: "0000" is two zero bytes). Numbers may be decimal or 0x-hex. Throws
// std::invalid_argument with a message that names the fault.
Fault parse_fault(const std::string &text);

// The bytes sent as the reply to each command; an empty list sends nothing.
using Replies = std::map<std::uint8_t, std::vector<std::uint8_t>>;

// 0xF0 for each of the six commands.
Replies default_replies();

// Parses "CMD=REPLY" as used by remote-sim --reply: CMD is a command name
// (see command_name) or "all"; REPLY is "ok" (0xF0), "retry" (0xF1), "none",
// or one or more byte values separated by commas ("0x55", "f0,f1" is read as
// hex when it has no prefix). Sets the entries in replies. Throws
// std::invalid_argument on a malformed text.
void parse_reply(const std::string &text, Replies &replies);

// ---------------------------------------------------------------- serving

// Counters kept while serving; all start at zero.
struct Stats {
    std::uint64_t commands = 0;      // command bytes received
    std::uint64_t dumps = 0;         // dumps started
    std::uint64_t frames_sent = 0;   // data frames sent, resends included
    std::uint64_t resends = 0;       // data frames sent again after 0xF1
    std::uint64_t end_frames = 0;    // length-0 frames sent
    std::uint64_t acks_ok = 0;       // 0xF0 received after a frame
    std::uint64_t acks_retry = 0;    // 0xF1 received after a frame
    std::uint64_t payload_acked = 0; // payload bytes of frames answered with 0xF0
    std::uint64_t bytes_sent = 0;    // every byte written to the link
    std::uint64_t bytes_received = 0;
    std::uint64_t unexpected = 0; // received bytes that were neither a command nor an ack
    // Every byte received, in order, when record_wire is set.
    bool record_wire = false;
    std::vector<std::uint8_t> wire_in;
};

// One line per counter group, for the report on standard error.
std::string format_stats(const Stats &stats);

struct DumpResult;
struct LinkModel;

// Optional callbacks, run on the serving thread before it goes on (so a hook
// may look at or change the receiver's world, e.g. stat the output file or
// create a missing folder, before the next byte is sent).
struct Hooks {
    // A command byte arrived; its reply has not been sent yet.
    std::function<void(std::uint8_t cmd)> on_command;
    // A frame was written whole. length is the payload length of the frame
    // (0 for the end frame); resend is set when it was sent before.
    std::function<void(std::uint64_t frame, std::uint32_t length, bool resend)> on_frame;
    // An acknowledgement arrived for frame. acked_bytes is the payload total
    // answered with 0xF0 in this dump so far, this frame included.
    std::function<void(std::uint64_t frame, std::uint8_t ack, std::uint64_t acked_bytes)> on_ack;
    // serve() finished serving a dump (serve_dump itself does not call it).
    std::function<void(const DumpResult &result)> on_dump_end;
};

struct DumpOptions {
    std::uint32_t payload = kPayloadMax; // payload bytes per data frame, 1..kPayloadMax
    std::vector<Fault> faults;
    Stats *stats = nullptr;       // may be null
    const Hooks *hooks = nullptr; // may be null
    // When this descriptor becomes readable, serving stops at the next wait.
    int stop_fd = -1;
    // When set, each frame goes out no sooner than this adapter would deliver
    // it (see link_model.h); may be null.
    const LinkModel *link = nullptr;
    // Bytes of the frame being sent to leave out, as a real adapter's
    // overflow loses them: another thread may set it at any time (while the
    // receiver is stopped, say); the next bytes of a frame still to go out
    // are dropped, and it is set back to 0. May be null.
    std::atomic<std::uint32_t> *drop_request = nullptr;
};

enum class DumpEnd {
    kComplete,    // every frame was accepted and the end frame sent
    kSilent,      // a silence or cut-short fault ended the dump on our side
    kHangUp,      // a hang-up fault: the caller must now close the link
    kInterrupted, // a command byte came where an acknowledgement was due
    kStopped,     // stop_fd became readable
    kLinkClosed,  // reading or writing the link failed
};

struct DumpResult {
    DumpEnd end = DumpEnd::kComplete;
    int pending_command = -1; // the command byte that interrupted the dump
};

// Serves one dump on fd, from the first frame to the end frame: sends each
// frame, waits for its acknowledgement, sends it again after 0xF1, and goes
// on after 0xF0. Bytes other than acknowledgements and commands are counted
// as unexpected and ignored. fd may be blocking or not.
DumpResult serve_dump(int fd, ImageSource &image, const DumpOptions &options);

struct ServeOptions {
    Replies replies = default_replies();
    ImageSource *image = nullptr; // served on the Dump command; null serves an empty image
    DumpOptions dump;             // its stats, hooks and stop_fd serve the command loop too
};

enum class ServeEnd {
    kStopped,    // stop_fd became readable
    kHangUp,     // a hang-up fault: the caller must now close the link
    kLinkClosed, // reading or writing the link failed
};

// Answers commands on fd until stopped: each command byte gets its reply,
// and the Dump command's reply is followed by serve_dump.
ServeEnd serve(int fd, const ServeOptions &options);

// ---------------------------------------------------------------- the link

// A pseudo-terminal in raw mode for the tool to open as its serial port. The
// simulator works on the master side; a descriptor of the slave side is held
// open as well, so that the master does not read as hung up before the tool
// has opened the slave or after it has closed it.
class PtyPort {
public:
    PtyPort(); // throws std::system_error
    ~PtyPort();
    PtyPort(const PtyPort &) = delete;
    PtyPort &operator=(const PtyPort &) = delete;

    int master() const { return master_; }            // non-blocking
    const std::string &path() const { return path_; } // e.g. /dev/pts/7
    // Closes both sides held here: the tool's reads fail from now on.
    void hang_up();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A one-shot signal for stop_fd: readable once raise() has been called.
// raise() is safe from another thread and from a signal handler.
class StopSignal {
public:
    StopSignal(); // throws std::system_error
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;
    int fd() const { return read_fd_; }
    void raise() const;

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

// Parses a byte count with an optional K, M or G suffix (powers of 1024).
// Throws std::invalid_argument.
std::uint64_t parse_size(const std::string &text);

} // namespace remote_sim
