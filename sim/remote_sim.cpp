/*
 * Plays the remote unit's side of the serial protocol. serve() reads single command bytes, writes
 * each one's configured reply, and on the dump command hands over to serve_dump(). serve_dump()
 * sends the image in fixed-size frames, waits for an acknowledgement after each, and applies
 * planned faults by frame, send and dump number. Both go through Link, which writes and reads
 * without blocking but waits in poll() on the link and the StopSignal pipe together, so raising
 * the signal ends any wait. One Stats is shared by a serve() call and every dump it starts. The
 * file also holds the command-line value parsers and the sample-image generator.
 */
#include "remote_sim.h"

#include "link_model.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace remote_sim {
namespace {

// Reads errno when called, so callers that close a descriptor first must restore errno before
// calling it.
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

struct CommandName {
  std::uint8_t code;
  const char* name;
};
// The one table of known commands, used by is_command, command_code, command_name, default_replies
// and the "all" case of parse_reply.
constexpr CommandName kCommandNames[] = {
    {kCmdReadBuffer, "readbuffer"}, {kCmdSlotBuffer, "slotbuffer"}, {kCmdCheck, "check"},
    {kCmdDump, "dump"},             {kCmdRestart, "restart"},       {kCmdReturnToLoader, "loader"},
};

struct FaultName {
  FaultKind kind;
  const char* name;
};
constexpr FaultName kFaultNames[] = {
    {FaultKind::kBadCheckA, "bad-a"}, {FaultKind::kBadCheckB, "bad-b"},
    {FaultKind::kOversize, "oversize"}, {FaultKind::kStrayByte, "stray"},
    {FaultKind::kSilence, "silence"}, {FaultKind::kCutShort, "cut"},
    {FaultKind::kHangUp, "hangup"},
};

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Each 8-byte word depends only on the seed and its word index (offset / 8), so any range of the
// sample image can be made on its own and matches what a full write would contain.
std::uint64_t sample_word(std::uint64_t seed, std::uint64_t index) {
  return splitmix64(index ^ (seed * 0xD1B54A32D192ED03ull));
}

// Little-endian byte by byte, so the image bytes do not depend on the host's byte order.
void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// std::stoull would take a sign, and "-1" would wrap to the largest value, so a leading sign is
// refused. A partly used text such as "12x" (used = 2) is refused too. Out-of-range values throw
// from stoull and are reported as not a number.
std::uint64_t parse_number(const std::string& text, int base, const std::string& what) {
  if (text.empty()) throw std::invalid_argument(what + ": missing number");
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, base);
  } catch (const std::exception&) {
    throw std::invalid_argument(what + ": not a number: '" + text + "'");
  }
  if (used != text.size() || text[0] == '-' || text[0] == '+')
    throw std::invalid_argument(what + ": not a number: '" + text + "'");
  return v;
}

// Decimal, or hexadecimal with a 0x prefix.
std::uint64_t parse_int(const std::string& text, const std::string& what) {
  // The size > 2 test makes a bare "0x" parse as decimal, and it then fails because only the "0"
  // is used.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return parse_number(text.substr(2), 16, what);
  return parse_number(text, 10, what);
}

// Always hexadecimal, with or without 0x: "55" and "0x55" both give 0x55, and "100" is refused as
// larger than a byte.
std::uint8_t parse_byte(const std::string& text, const std::string& what) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits = digits.substr(2);
  std::uint64_t v = parse_number(digits, 16, what);
  if (v > 0xFF) throw std::invalid_argument(what + ": not a byte: '" + text + "'");
  return static_cast<std::uint8_t>(v);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part, so
// parts[0] always exists.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The serial link seen from our side: whole writes and single-byte reads
// that give up when the stop descriptor becomes readable.
class Link {
 public:
  // kStop means the stop pipe became readable; kFailed covers end of file, hang-up and other
  // errors.
  enum Result { kDone, kStop, kFailed };

  Link(int fd, int stop_fd, Stats& stats) : fd_(fd), stop_fd_(stop_fd), stats_(stats) {}

  // Loops over partial writes. On EAGAIN it waits for POLLOUT and tries again; a write of 0 bytes
  // or any other error is kFailed.
  Result write_all(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w > 0) {
        p += w;
        n -= static_cast<std::size_t>(w);
        stats_.bytes_sent += static_cast<std::uint64_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Result r = wait(POLLOUT);
        if (r != kDone) return r;
        continue;
      }
      return kFailed;
    }
    return kDone;
  }

  // With a stop pipe, it polls before every read so a stop is seen even when no byte comes.
  // Without one, it reads first and polls only after EAGAIN.
  Result read_byte(std::uint8_t& b) {
    for (;;) {
      // Look at the stop signal first: a blocking read could not be woken.
      if (stop_fd_ >= 0) {
        Result w = wait(POLLIN);
        if (w != kDone) return w;
      }
      ssize_t r = ::read(fd_, &b, 1);
      if (r == 1) {
        ++stats_.bytes_received;
        // Incoming bytes are kept only when record_wire is set, so normal runs do not grow
        // wire_in.
        if (stats_.record_wire) stats_.wire_in.push_back(b);
        return kDone;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (stop_fd_ < 0 && wait(POLLIN) != kDone) return kFailed;
        continue;
      }
      return kFailed;  // end of file, EIO (hang-up) or another error
    }
  }

  // Blocks until the descriptor is ready for events or the stop signal comes.
  Result wait(short events) {
    for (;;) {
      pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      // Waits with no timeout; only link readiness, an error, or the stop pipe ends the wait.
      int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return kFailed;
      }
      // POLLHUP and POLLERR count as ready, so the next read or write reports the failure instead
      // of waiting forever. The link is checked before the stop pipe, so a ready link wins when
      // both are ready.
      if (fds[0].revents & (events | POLLHUP | POLLERR)) return kDone;
      if (fds[0].revents & POLLNVAL) return kFailed;
      if (stop_fd_ >= 0 && fds[1].revents) return kStop;
    }
  }

 private:
  int fd_;
  int stop_fd_;
  // A reference: the Stats passed in must outlive the Link.
  Stats& stats_;
};

}  // namespace

// ---------------------------------------------------------------- wire format

bool is_command(std::uint8_t b) {
  for (const auto& c : kCommandNames)
    if (c.code == b) return true;
  return false;
}

int command_code(const std::string& name) {
  for (const auto& c : kCommandNames)
    if (name == c.name) return c.code;
  return -1;
}

std::string command_name(std::uint8_t cmd) {
  for (const auto& c : kCommandNames)
    if (c.code == cmd) return c.name;
  return "";
}

// Writes the payload length big-endian in bytes 0..3. Example: 300 gives 00 00 01 2C. Check bytes
// A and B copy the first and last payload bytes, so the payload must already be in the frame. A
// length of 0 (the end frame) gives zero check bytes.
void encode_header(std::uint8_t* frame, std::uint32_t length) {
  frame[0] = static_cast<std::uint8_t>(length >> 24);
  frame[1] = static_cast<std::uint8_t>(length >> 16);
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  frame[4] = length ? frame[kFrameHeader] : 0;
  frame[5] = length ? frame[kFrameHeader + length - 1] : 0;
  // Every header byte after the check bytes is zero.
  std::memset(frame + 6, 0, kFrameHeader - 6);
}

// ---------------------------------------------------------------- images

FileImage::FileImage(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_errno("cannot open image " + path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    int e = errno;
    ::close(fd_);
    errno = e;
    throw_errno("cannot stat image " + path);
  }
  // The size is taken once, at open. Later reads throw if the file has since become shorter.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

FileImage::~FileImage() {
  if (fd_ >= 0) ::close(fd_);
}

void FileImage::read(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  while (n > 0) {
    // pread() leaves the file offset alone, and the loop continues after short reads until n bytes
    // are in.
    ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw_errno("cannot read image");
    // End of file before n bytes means the file is now shorter than size_.
    if (r == 0) throw std::system_error(EIO, std::generic_category(), "image file shrank while served");
    dst += r;
    offset += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
}

void MemoryImage::read(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  std::memcpy(dst, bytes_.data() + offset, n);
}

void SampleImage::read(std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  fill_sample(seed_, offset, dst, n);
}

// Works on whole 8-byte words. Example: offset 13 and n 10 give word 1 with skip 5, so its last 3
// bytes (offsets 13..15) are taken; the remaining 7 bytes are the first 7 of word 2.
void fill_sample(std::uint64_t seed, std::uint64_t offset, std::uint8_t* dst, std::size_t n) {
  std::uint64_t word = offset / 8;
  std::size_t skip = static_cast<std::size_t>(offset % 8);
  std::uint8_t tmp[8];
  if (skip != 0 && n > 0) {  // the part of the first word that is wanted
    store_le64(tmp, sample_word(seed, word++));
    std::size_t take = std::min(n, 8 - skip);
    std::memcpy(dst, tmp + skip, take);
    dst += take;
    n -= take;
  }
  for (; n >= 8; n -= 8, dst += 8) store_le64(dst, sample_word(seed, word++));
  if (n > 0) {
    store_le64(tmp, sample_word(seed, word));
    std::memcpy(dst, tmp, n);
  }
}

void write_sample_image(const std::string& path, std::uint64_t size, std::uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("cannot create " + path);
  // The image is made and written 1 MiB at a time, so memory use does not grow with the size.
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::uint64_t at = 0; at < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    fill_sample(seed, at, chunk.data(), n);
    for (std::size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, chunk.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        throw_errno("cannot write " + path);
      }
      done += static_cast<std::size_t>(w);
    }
    at += n;
  }
  // close() is checked because a write error can first show up there.
  if (::close(fd) != 0) throw_errno("cannot write " + path);
}

// ---------------------------------------------------------------- faults

std::uint32_t default_value(FaultKind kind) {
  // Kinds not listed get 0, the value used when no key sets one.
  switch (kind) {
    case FaultKind::kStrayByte: return 0xAA;
    case FaultKind::kOversize: return kPayloadMax + 1;
    case FaultKind::kCutShort: return kFrameSize / 2;
    case FaultKind::kHangUp: return kFrameSize / 2;
    default: return 0;
  }
}

std::string fault_kind_name(FaultKind kind) {
  for (const auto& f : kFaultNames)
    if (f.kind == kind) return f.name;
  return "?";
}

// The first comma-separated part names the kind; the rest are KEY=VALUE pairs. Keys other than
// dump, frame and count are accepted only for the kind they fit. dump=0, like leaving it out,
// matches every dump in serve_dump. Example: "bad-b,frame=3".
Fault parse_fault(const std::string& text) {
  std::vector<std::string> parts = split(text, ',');
  Fault fault;
  bool known = false;
  for (const auto& f : kFaultNames)
    if (parts[0] == f.name) {
      fault.kind = f.kind;
      known = true;
    }
  const std::string what = "fault '" + text + "'";
  if (!known) throw std::invalid_argument(what + ": unknown kind '" + parts[0] + "'");
  fault.value = default_value(fault.kind);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    std::size_t eq = parts[i].find('=');
    if (eq == std::string::npos) throw std::invalid_argument(what + ": expected KEY=VALUE, got '" + parts[i] + "'");
    std::string key = parts[i].substr(0, eq), val = parts[i].substr(eq + 1);
    if (key == "dump") {
      std::uint64_t d = parse_int(val, what);
      if (d > UINT32_MAX) throw std::invalid_argument(what + ": dump number too large");
      fault.dump = static_cast<std::uint32_t>(d);
    } else if (key == "frame") {
      fault.frame = parse_int(val, what);
    } else if (key == "count") {
      std::uint64_t c = parse_int(val, what);
      // count=0 is refused, so a fault given a count always affects at least its frame's first
      // send.
      if (c == 0 || c > UINT32_MAX) throw std::invalid_argument(what + ": count must be at least 1");
      fault.count = static_cast<std::uint32_t>(c);
    } else if (key == "byte" && fault.kind == FaultKind::kStrayByte) {
      fault.value = parse_byte(val, what);
    } else if (key == "length" && fault.kind == FaultKind::kOversize) {
      std::uint64_t len = parse_int(val, what);
      // The length must exceed kPayloadMax, and the default is kPayloadMax + 1, so the length
      // field always claims more than a frame may carry.
      if (len <= kPayloadMax || len > UINT32_MAX)
        throw std::invalid_argument(what + ": length must be above " + std::to_string(kPayloadMax));
      fault.value = static_cast<std::uint32_t>(len);
    } else if (key == "bytes" && (fault.kind == FaultKind::kCutShort || fault.kind == FaultKind::kHangUp)) {
      std::uint64_t n = parse_int(val, what);
      // bytes must be below kFrameSize, so the frame really ends early.
      if (n >= kFrameSize) throw std::invalid_argument(what + ": bytes must be below " + std::to_string(kFrameSize));
      fault.value = static_cast<std::uint32_t>(n);
    } else {
      throw std::invalid_argument(what + ": '" + key + "' does not apply to " + parts[0]);
    }
  }
  return fault;
}

Replies default_replies() {
  Replies r;
  for (const auto& c : kCommandNames) r[c.code] = {kOk};
  return r;
}

// "none" leaves the reply empty, and serve() then writes nothing for that command. "f0,f1" gives
// two bytes. "all" sets every known command. Each call overwrites the earlier entry, so the last
// --reply for a command wins.
void parse_reply(const std::string& text, Replies& replies) {
  const std::string what = "reply '" + text + "'";
  std::size_t eq = text.find('=');
  if (eq == std::string::npos) throw std::invalid_argument(what + ": expected CMD=REPLY");
  std::string cmd = text.substr(0, eq), reply = text.substr(eq + 1);
  std::vector<std::uint8_t> bytes;
  if (reply == "ok") {
    bytes = {kOk};
  } else if (reply == "retry") {
    bytes = {kRetry};
  } else if (reply != "none") {
    // An empty reply such as "check=" splits into one empty part, which parse_number refuses as a
    // missing number.
    for (const auto& b : split(reply, ',')) bytes.push_back(parse_byte(b, what));
  }
  if (cmd == "all") {
    for (const auto& c : kCommandNames) replies[c.code] = bytes;
    return;
  }
  int code = command_code(cmd);
  if (code < 0) throw std::invalid_argument(what + ": unknown command '" + cmd + "'");
  replies[static_cast<std::uint8_t>(code)] = bytes;
}

// ---------------------------------------------------------------- serving

std::string format_stats(const Stats& s) {
  std::string out;
  out += "commands " + std::to_string(s.commands) + ", dumps " + std::to_string(s.dumps) + "\n";
  out += "frames sent " + std::to_string(s.frames_sent) + " (resends " + std::to_string(s.resends) +
         "), end frames " + std::to_string(s.end_frames) + "\n";
  out += "acks 0xF0 " + std::to_string(s.acks_ok) + ", 0xF1 " + std::to_string(s.acks_retry) +
         ", payload acknowledged " + std::to_string(s.payload_acked) + " bytes\n";
  out += "bytes sent " + std::to_string(s.bytes_sent) + ", received " + std::to_string(s.bytes_received) +
         ", unexpected " + std::to_string(s.unexpected) + "\n";
  return out;
}

// Sends frames 0..frames-1 and then an end frame with length 0. It returns when the end frame is
// written, when a fault ends the dump, or when the link, the stop pipe or an incoming command ends
// it. pending_command is set only for kInterrupted.
DumpResult serve_dump(int fd, ImageSource& image, const DumpOptions& options) {
  if (options.payload == 0 || options.payload > kPayloadMax)
    throw std::invalid_argument("payload per frame must be 1.." + std::to_string(kPayloadMax));
  Stats local;
  // Without caller stats, counts go to a local that is discarded on return.
  Stats& st = options.stats ? *options.stats : local;
  const Hooks* hooks = options.hooks;
  Link link(fd, options.stop_fd, st);
  // Counted before the faults are checked, so a fault's dump=N compares with this dump's 1-based
  // number.
  ++st.dumps;
  std::optional<FramePacer> pacer;
  if (options.link) pacer.emplace(*options.link);
  // Without pacing, the frame goes out in one write_all. With pacing, the pacer hands pieces to
  // the callback; r keeps the last Link result, and the callback returns false as soon as a write
  // is not kDone.
  auto write_frame = [&](const std::uint8_t* p, std::size_t n) {
    if (!pacer) return link.write_all(p, n);
    Link::Result r = Link::kDone;
    pacer->send(p, n, [&](const std::uint8_t* q, std::size_t m) { return (r = link.write_all(q, m)) == Link::kDone; });
    return r;
  };

  // One spare byte in front of the frame carries a stray byte when planned.
  std::vector<std::uint8_t> buffer(1 + kFrameSize);
  std::uint8_t* frame = buffer.data() + 1;
  const std::uint64_t total = image.size();
  // Rounds up. Example: 100000 bytes at 63416 per frame give 2 frames (63416 and 36584 bytes), and
  // index 2 is the end frame. An empty image gives 0 frames, so index 0 is the end frame.
  const std::uint64_t frames = (total + options.payload - 1) / options.payload;
  std::uint64_t acked = 0;

  for (std::uint64_t index = 0;; ++index) {
    const bool end = index == frames;
    const std::uint32_t length =
        end ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(options.payload, total - index * options.payload));
    if (length) image.read(index * options.payload, frame + kFrameHeader, length);
    // The unused payload tail is zeroed, so every frame goes out as kFrameSize bytes with zeros
    // after its data.
    std::memset(frame + kFrameHeader + length, 0, kPayloadMax - length);

    for (std::uint32_t send = 0;; ++send) {
      // The header is rebuilt on every send, so a check byte flipped or a length changed for an
      // earlier send does not carry over to a resend.
      encode_header(frame, length);
      const std::uint8_t* out = frame;
      std::size_t out_len = kFrameSize;
      for (const Fault& f : options.faults) {
        // A fault applies only to its frame index and, when dump is nonzero, only to that dump.
        if (f.frame != index || (f.dump != 0 && f.dump != st.dumps)) continue;
        // Example: count=2 corrupts sends 0 and 1 of the frame, and send 2 goes out sound.
        const bool active = send < f.count;
        switch (f.kind) {
          case FaultKind::kBadCheckA:
            // XOR with 0xFF always changes the byte, so the check byte cannot match by chance.
            if (active) frame[4] ^= 0xFF;
            break;
          case FaultKind::kBadCheckB:
            if (active) frame[5] ^= 0xFF;
            break;
          case FaultKind::kOversize:
            if (active) {
              frame[0] = static_cast<std::uint8_t>(f.value >> 24);
              frame[1] = static_cast<std::uint8_t>(f.value >> 16);
              frame[2] = static_cast<std::uint8_t>(f.value >> 8);
              frame[3] = static_cast<std::uint8_t>(f.value);
            }
            break;
          case FaultKind::kStrayByte:
            if (active) {
              // The stray byte sits in the spare byte just before the frame, so the frame and the
              // byte go out in one write.
              buffer[0] = static_cast<std::uint8_t>(f.value);
              out = buffer.data();
              out_len = kFrameSize + 1;
            }
            break;
          case FaultKind::kSilence:
            // silence, cut and hangup end the dump at the first send of the matching frame,
            // whatever count says.
            return {DumpEnd::kSilent, -1};
          case FaultKind::kCutShort:
          case FaultKind::kHangUp: {
            // Only the first value bytes go out; hangup then returns kHangUp so serve() ends and
            // the caller closes the link.
            Link::Result r = write_frame(frame, std::min<std::size_t>(f.value, kFrameSize));
            if (r == Link::kStop) return {DumpEnd::kStopped, -1};
            if (r == Link::kFailed) return {DumpEnd::kLinkClosed, -1};
            return {f.kind == FaultKind::kHangUp ? DumpEnd::kHangUp : DumpEnd::kSilent, -1};
          }
        }
      }

      Link::Result r = write_frame(out, out_len);
      if (r == Link::kStop) return {DumpEnd::kStopped, -1};
      if (r == Link::kFailed) return {DumpEnd::kLinkClosed, -1};
      // The end frame gets no acknowledgement wait; the dump is complete once it is written.
      if (end) {
        ++st.end_frames;
        if (hooks && hooks->on_frame) hooks->on_frame(index, 0, send > 0);
        return {DumpEnd::kComplete, -1};
      }
      ++st.frames_sent;
      if (send > 0) ++st.resends;
      if (hooks && hooks->on_frame) hooks->on_frame(index, length, send > 0);

      // Wait for this frame's acknowledgement.
      std::uint8_t ack = 0;
      // Bytes that are neither an acknowledgement nor a command are counted as unexpected and
      // skipped. A command byte ends the dump and is handed back for serve() to handle.
      for (;;) {
        r = link.read_byte(ack);
        if (r == Link::kStop) return {DumpEnd::kStopped, -1};
        if (r == Link::kFailed) return {DumpEnd::kLinkClosed, -1};
        if (ack == kOk || ack == kRetry) break;
        if (is_command(ack)) return {DumpEnd::kInterrupted, ack};
        ++st.unexpected;
      }
      if (pacer) pacer->acknowledged();
      if (ack == kOk) {
        acked += length;
        ++st.acks_ok;
        st.payload_acked += length;
      } else {
        ++st.acks_retry;
      }
      if (hooks && hooks->on_ack) hooks->on_ack(index, ack, acked);
      // 0xF0 moves on to the next frame; 0xF1 goes round again and resends the same frame with
      // send one higher.
      if (ack == kOk) break;
    }
  }
}

ServeEnd serve(int fd, const ServeOptions& options) {
  Stats local;
  // A copy, so the stats pointer can be set to the local without changing the caller's options.
  DumpOptions dump = options.dump;
  if (!dump.stats) dump.stats = &local;
  Stats& st = *dump.stats;
  const Hooks* hooks = dump.hooks;
  Link link(fd, dump.stop_fd, st);
  // Stands in when no image is given: size 0 makes every dump send only the end frame.
  MemoryImage empty({});
  ImageSource& image = options.image ? *options.image : empty;

  // Holds a command byte that ended a dump, so it is handled next without reading the link.
  int pending = -1;
  for (;;) {
    std::uint8_t b = 0;
    if (pending >= 0) {
      b = static_cast<std::uint8_t>(pending);
      pending = -1;
    } else {
      Link::Result r = link.read_byte(b);
      if (r == Link::kStop) return ServeEnd::kStopped;
      if (r == Link::kFailed) return ServeEnd::kLinkClosed;
    }
    if (!is_command(b)) {
      ++st.unexpected;
      continue;
    }
    ++st.commands;
    if (hooks && hooks->on_command) hooks->on_command(b);
    auto it = options.replies.find(b);
    // The reply is written before the dump starts, so the tool receives the dump command's reply
    // ahead of the first frame.
    if (it != options.replies.end() && !it->second.empty()) {
      Link::Result r = link.write_all(it->second.data(), it->second.size());
      if (r == Link::kStop) return ServeEnd::kStopped;
      if (r == Link::kFailed) return ServeEnd::kLinkClosed;
    }
    if (b != kCmdDump) continue;
    DumpResult d = serve_dump(fd, image, dump);
    if (hooks && hooks->on_dump_end) hooks->on_dump_end(d);
    switch (d.end) {
      case DumpEnd::kComplete:
      // After a complete or silenced dump, serving goes back to reading commands.
      case DumpEnd::kSilent: break;
      case DumpEnd::kInterrupted: pending = d.pending_command; break;
      case DumpEnd::kHangUp: return ServeEnd::kHangUp;
      case DumpEnd::kStopped: return ServeEnd::kStopped;
      case DumpEnd::kLinkClosed: return ServeEnd::kLinkClosed;
    }
  }
}

// ---------------------------------------------------------------- the link

PtyPort::PtyPort() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw_errno("posix_openpt");
  char name[128];
  // On failure, errno is saved across close() so the thrown error names the call that failed.
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 || ::ptsname_r(master_, name, sizeof name) != 0) {
    int e = errno;
    ::close(master_);
    errno = e;
    throw_errno("cannot set up the pseudo-terminal");
  }
  path_ = name;
  slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio {};
  if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
    int e = errno;
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    errno = e;
    throw_errno("cannot open " + path_);
  }
  ::cfmakeraw(&tio);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::tcsetattr(slave_, TCSANOW, &tio);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPort::~PtyPort() { hang_up(); }

void PtyPort::hang_up() {
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  master_ = slave_ = -1;
}

StopSignal::StopSignal() {
  int fds[2];
  // A non-blocking pipe, so raise() never blocks, not even from a signal handler.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw_errno("pipe2");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

StopSignal::~StopSignal() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void StopSignal::raise() const {
  const char c = 1;
  // Link only polls the read end and never drains it, so after one raise every later wait returns
  // kStop. A failed write on a full pipe changes nothing, because the pipe is already readable.
  [[maybe_unused]] ssize_t w = ::write(write_fd_, &c, 1);
}

// Suffixes are powers of 1024: "32M" gives 33554432. Hexadecimal works as well: "0x10k" gives
// 16384. Values whose product would overflow 64 bits are refused.
std::uint64_t parse_size(const std::string& text) {
  const std::string what = "size '" + text + "'";
  if (text.empty()) throw std::invalid_argument(what + ": empty");
  std::uint64_t mult = 1;
  std::string digits = text;
  switch (text.back()) {
    case 'k': case 'K': mult = 1ull << 10; break;
    case 'm': case 'M': mult = 1ull << 20; break;
    case 'g': case 'G': mult = 1ull << 30; break;
    default: break;
  }
  if (mult != 1) digits.pop_back();
  std::uint64_t v = parse_int(digits, what);
  if (v > UINT64_MAX / mult) throw std::invalid_argument(what + ": too large");
  return v * mult;
}

}  // namespace remote_sim
