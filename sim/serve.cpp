// Serving the link: answering commands and sending a dump frame by frame,
// with its faults, pace and acknowledgements.
#include "remote_sim.h"
#include "detail.h"
#include "link_model.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <poll.h>
#include <unistd.h>

namespace remote_sim {
namespace {

// The serial link seen from our side: whole writes and single-byte reads
// that give up when the stop descriptor becomes readable.
class Link {
public:
    enum Result { kDone, kStop, kFailed };

    Link(int fd, int stop_fd, Stats &stats) : fd_(fd), stop_fd_(stop_fd), stats_(stats) {}

    // drop: bytes to leave out when asked (see DumpOptions::drop_request).
    Result write_all(const std::uint8_t *p, std::size_t n,
                     std::atomic<std::uint32_t> *drop = nullptr)
    {
        while (n > 0) {
            // Each pass takes the whole pending drop request with exchange(0), so a request set by
            // another thread is used once and reset. At most the bytes still to go in this call
            // are skipped; the rest of the request is discarded, not carried to the next frame.
            // For example, a request of 100 with 40 bytes left skips those 40 and forgets the
            // other 60. Skipped bytes never count in bytes_sent.
            if (drop && *drop > 0) {
                std::size_t left_out = std::min<std::size_t>(drop->exchange(0), n);
                p += left_out;
                n -= left_out;
                if (n == 0)
                    break;
            }
            // A partial write moves p forward and loops, so the call returns kDone only once all n
            // bytes have been written or dropped.
            ssize_t w = ::write(fd_, p, n);
            if (w > 0) {
                p += w;
                n -= static_cast<std::size_t>(w);
                stats_.bytes_sent += static_cast<std::uint64_t>(w);
                continue;
            }
            if (w < 0 && errno == EINTR)
                continue;
            // A full non-blocking descriptor waits for POLLOUT. A stop during that wait returns
            // kStop, possibly with the frame half written.
            if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                Result r = wait(POLLOUT);
                if (r != kDone)
                    return r;
                continue;
            }
            // A zero-byte write or any other error ends the write as kFailed.
            return kFailed;
        }
        return kDone;
    }

    Result read_byte(std::uint8_t &b)
    {
        for (;;) {
            // Look at the stop signal first: a blocking read could not be woken.
            if (stop_fd_ >= 0) {
                // With a stop descriptor, every read is preceded by a poll. A blocking fd
                // therefore never sits in read() where the stop signal could not reach it.
                Result w = wait(POLLIN);
                if (w != kDone)
                    return w;
            }
            ssize_t r = ::read(fd_, &b, 1);
            if (r == 1) {
                ++stats_.bytes_received;
                if (stats_.record_wire)
                    stats_.wire_in.push_back(b);
                return kDone;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Without a stop descriptor, wait cannot return kStop, so anything but kDone here
                // is a poll failure.
                if (stop_fd_ < 0 && wait(POLLIN) != kDone)
                    return kFailed;
                continue;
            }
            return kFailed; // end of file, EIO (hang-up) or another error
        }
    }

    // Blocks until the descriptor is ready for events or the stop signal comes.
    Result wait(short events)
    {
        for (;;) {
            // When stop_fd_ is negative, only the first entry is passed to poll.
            pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
            int n = ::poll(fds, stop_fd_ >= 0 ? 2 : 1, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return kFailed;
            }
            // POLLHUP and POLLERR count as ready so that the next read or write reports the
            // failure itself. Readiness of the link is checked before the stop signal, so when
            // both are ready the I/O goes ahead and the stop is seen at the next wait.
            if (fds[0].revents & (events | POLLHUP | POLLERR))
                return kDone;
            if (fds[0].revents & POLLNVAL)
                return kFailed;
            if (stop_fd_ >= 0 && fds[1].revents)
                return kStop;
        }
    }

private:
    int fd_;
    int stop_fd_;
    Stats &stats_;
};

} // namespace

std::string format_stats(const Stats &s)
{
    std::string out;
    out += "commands " + std::to_string(s.commands) + ", dumps " + std::to_string(s.dumps) + "\n";
    out += "frames sent " + std::to_string(s.frames_sent) + " (resends " +
           std::to_string(s.resends) + "), end frames " + std::to_string(s.end_frames) + "\n";
    out += "acks 0xF0 " + std::to_string(s.acks_ok) + ", 0xF1 " + std::to_string(s.acks_retry) +
           ", payload acknowledged " + std::to_string(s.payload_acked) + " bytes\n";
    out += "bytes sent " + std::to_string(s.bytes_sent) + ", received " +
           std::to_string(s.bytes_received) + ", unexpected " + std::to_string(s.unexpected) + "\n";
    return out;
}

DumpResult serve_dump(int fd, ImageSource &image, const DumpOptions &options)
{
    // The check comes before any counter or byte is touched, so a bad payload size throws with
    // Stats unchanged.
    if (options.payload == 0 || options.payload > kPayloadMax)
        throw std::invalid_argument("payload per frame must be 1.." + std::to_string(kPayloadMax));
    Stats local;
    Stats &st = options.stats ? *options.stats : local;
    const Hooks *hooks = options.hooks;
    Link link(fd, options.stop_fd, st);
    // The dump count rises first, so Fault::dump is compared with this dump's 1-based number; the
    // first dump of a session sees 1.
    ++st.dumps;
    std::optional<FramePacer> pacer;
    if (options.link)
        pacer.emplace(*options.link);
    // Frames go through the pacer when a link model is given. The sink returns false on any
    // non-kDone result, and r keeps which one it was. Lead and trail bytes bypass both the pacer
    // and drop_request.
    auto write_frame = [&](const std::uint8_t *p, std::size_t n) {
        if (!pacer)
            return link.write_all(p, n, options.drop_request);
        Link::Result r = Link::kDone;
        pacer->send(p, n, [&](const std::uint8_t *q, std::size_t m) {
            return (r = link.write_all(q, m, options.drop_request)) == Link::kDone;
        });
        return r;
    };

    // One spare byte in front of the frame carries a stray byte when planned.
    std::vector<std::uint8_t> buffer(1 + kFrameSize);
    // The frame starts one byte into the buffer, so a stray byte placed in buffer[0] goes out in
    // the same write as the frame.
    std::uint8_t *frame = buffer.data() + 1;
    const std::uint64_t total = image.size();
    // Ceiling division: 100000 bytes at 63416 a frame gives 2 frames (63416 and 36584 bytes). An
    // empty image gives 0, so index 0 is already the end frame.
    const std::uint64_t frames = (total + options.payload - 1) / options.payload;
    std::uint64_t acked = 0;

    for (std::uint64_t index = 0;; ++index) {
        const bool end = index == frames;
        const std::uint32_t length = end ? 0
                                         : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                               options.payload, total - index * options.payload));
        if (length)
            image.read(index * options.payload, frame + kFrameHeader, length);
        // Padding is rewritten for every frame, because the previous frame's payload may have been
        // longer. It always runs to the end of the frame, whatever options.payload is.
        std::memset(frame + kFrameHeader + length, 0, kPayloadMax - length);

        for (std::uint32_t send = 0;; ++send) {
            // The header is encoded again on every send, which undoes the check-byte flips and
            // oversize length of the previous send. Once a fault's count is used up, the frame
            // goes out sound.
            encode_header(frame, length);
            const std::uint8_t *out = frame;
            std::size_t out_len = kFrameSize;
            std::vector<std::uint8_t> lead, trail;
            for (const Fault &f : options.faults) {
                // Several faults may match one frame; they apply in plan order, so flips and an
                // oversize length can combine.
                if (f.frame != index || (f.dump != 0 && f.dump != st.dumps))
                    continue;
                // Sends count from 0, so count=2 spoils the first two sends and the third is
                // sound.
                const bool active = send < f.count;
                switch (f.kind) {
                case FaultKind::kBadCheckA:
                    if (active)
                        frame[4] ^= 0xFF;
                    break;
                case FaultKind::kBadCheckB:
                    if (active)
                        frame[5] ^= 0xFF;
                    break;
                case FaultKind::kOversize:
                    if (active) {
                        // The check bytes already in the frame are kept, including any flipped by
                        // an earlier fault in the plan.
                        write_header(frame, static_cast<std::uint32_t>(f.value), frame[4],
                                     frame[5]);
                    }
                    break;
                case FaultKind::kStrayByte:
                    if (active) {
                        buffer[0] = static_cast<std::uint8_t>(f.value);
                        out = buffer.data();
                        out_len = kFrameSize + 1;
                    }
                    break;
                case FaultKind::kLeadBytes:
                    if (active)
                        lead.insert(lead.end(), f.bytes.begin(), f.bytes.end());
                    break;
                case FaultKind::kTrailBytes:
                    if (active)
                        trail.insert(trail.end(), f.bytes.begin(), f.bytes.end());
                    break;
                case FaultKind::kSilence:
                    // The test runs before anything of this send is written: value 0 sends nothing
                    // at all, value 1 lets one send through and then stays silent.
                    if (send >= f.value)
                        return {DumpEnd::kSilent, -1};
                    break;
                case FaultKind::kCutShort:
                case FaultKind::kHangUp: {
                    // A cut or hang-up ends the dump at the first send that reaches it, whatever
                    // count says. value is capped at kFrameSize, and any faults later in the plan
                    // are not looked at.
                    Link::Result r = write_frame(frame, std::min<std::size_t>(f.value, kFrameSize));
                    if (r == Link::kStop)
                        return {DumpEnd::kStopped, -1};
                    if (r == Link::kFailed)
                        return {DumpEnd::kLinkClosed, -1};
                    return {f.kind == FaultKind::kHangUp ? DumpEnd::kHangUp : DumpEnd::kSilent, -1};
                }
                }
            }

            Link::Result r = Link::kDone;
            // Lead bytes, frame and trail bytes go out in that order; a stop or failure in one
            // skips the rest.
            if (!lead.empty())
                r = link.write_all(lead.data(), lead.size());
            if (r == Link::kDone)
                r = write_frame(out, out_len);
            if (r == Link::kDone && !trail.empty())
                r = link.write_all(trail.data(), trail.size());
            if (r == Link::kStop)
                return {DumpEnd::kStopped, -1};
            if (r == Link::kFailed)
                return {DumpEnd::kLinkClosed, -1};
            // No acknowledgement is awaited after the end frame. The dump is complete once it is
            // written, and it counts in end_frames, not frames_sent.
            if (end) {
                ++st.end_frames;
                if (hooks && hooks->on_frame)
                    hooks->on_frame(index, 0, send > 0);
                return {DumpEnd::kComplete, -1};
            }
            ++st.frames_sent;
            if (send > 0)
                ++st.resends;
            if (hooks && hooks->on_frame)
                hooks->on_frame(index, length, send > 0);

            // Wait for this frame's acknowledgement.
            std::uint8_t ack = 0;
            // Bytes that are neither acknowledgements nor commands are skipped. A command byte
            // abandons the dump and is handed back so that serve() answers it next.
            for (;;) {
                r = link.read_byte(ack);
                if (r == Link::kStop)
                    return {DumpEnd::kStopped, -1};
                if (r == Link::kFailed)
                    return {DumpEnd::kLinkClosed, -1};
                if (ack == kOk || ack == kRetry)
                    break;
                if (is_command(ack))
                    return {DumpEnd::kInterrupted, ack};
                ++st.unexpected;
            }
            // The pacer hears of every acknowledgement, 0xF1 as well as 0xF0.
            if (pacer)
                pacer->acknowledged();
            if (ack == kOk) {
                // acked covers this dump only and is what on_ack receives; payload_acked keeps
                // adding up across dumps.
                acked += length;
                ++st.acks_ok;
                st.payload_acked += length;
            } else {
                ++st.acks_retry;
            }
            if (hooks && hooks->on_ack)
                hooks->on_ack(index, ack, acked);
            // After 0xF1 the inner loop sends the same frame again with send one higher. The
            // payload is still in the buffer, because the image is read outside this loop.
            if (ack == kOk)
                break;
        }
    }
}

ServeEnd serve(int fd, const ServeOptions &options)
{
    Stats local;
    // The copy lets the stats pointer fall back to local without touching the caller's options, so
    // serve_dump counts into the same Stats as the command loop.
    DumpOptions dump = options.dump;
    if (!dump.stats)
        dump.stats = &local;
    Stats &st = *dump.stats;
    const Hooks *hooks = dump.hooks;
    Link link(fd, dump.stop_fd, st);
    // With no image, the Dump command sends only the end frame, since an empty source gives 0 data
    // frames.
    MemoryImage empty({});
    ImageSource &image = options.image ? *options.image : empty;

    int pending = -1;
    for (;;) {
        std::uint8_t b = 0;
        // A command that interrupted a dump is handled as if just read. Its byte already counted
        // in bytes_received but not yet in commands.
        if (pending >= 0) {
            b = static_cast<std::uint8_t>(pending);
            pending = -1;
        } else {
            Link::Result r = link.read_byte(b);
            if (r == Link::kStop)
                return ServeEnd::kStopped;
            if (r == Link::kFailed)
                return ServeEnd::kLinkClosed;
        }
        if (!is_command(b)) {
            ++st.unexpected;
            continue;
        }
        ++st.commands;
        if (hooks && hooks->on_command)
            hooks->on_command(b);
        auto it = options.replies.find(b);
        // A missing or empty reply sends nothing, yet the Dump command still starts its dump.
        if (it != options.replies.end() && !it->second.empty()) {
            Link::Result r = link.write_all(it->second.data(), it->second.size());
            if (r == Link::kStop)
                return ServeEnd::kStopped;
            if (r == Link::kFailed)
                return ServeEnd::kLinkClosed;
        }
        if (b != kCmdDump)
            continue;
        // serve_dump builds its own Link on the same fd and Stats.
        DumpResult d = serve_dump(fd, image, dump);
        if (hooks && hooks->on_dump_end)
            hooks->on_dump_end(d);
        switch (d.end) {
        case DumpEnd::kComplete:
        // After a silence or cut the loop goes back to waiting, so only a new command from the
        // receiver moves things on.
        case DumpEnd::kSilent: break;
        case DumpEnd::kInterrupted: pending = d.pending_command; break;
        case DumpEnd::kHangUp: return ServeEnd::kHangUp;
        case DumpEnd::kStopped: return ServeEnd::kStopped;
        case DumpEnd::kLinkClosed: return ServeEnd::kLinkClosed;
        }
    }
}

} // namespace remote_sim
