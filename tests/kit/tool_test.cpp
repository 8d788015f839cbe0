#include "tool_test.h"

#include "device.h"
#include "output.h"
#include "remote.h"
#include "remote_sim.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace kit::tool {

Bytes make_frame_with_length(uint32_t length, const Bytes &payload)
{
    // The header is given the length passed in, not the payload's size, so a frame can claim a
    // length it does not hold. The payload's first and last bytes also go into the header, 0 for
    // both when it is empty.
    Bytes f(FRAME_SIZE, 0);
    std::copy(payload.begin(), payload.end(), f.begin() + FRAME_HEADER);
    remote_sim::write_header(f.data(), length, payload.empty() ? 0 : payload.front(),
                             payload.empty() ? 0 : payload.back());
    return f;
}

Bytes make_frame(const Bytes &payload)
{
    return remote_sim::make_frame(payload.data(), (uint32_t)payload.size());
}

Bytes end_frame()
{
    return remote_sim::make_frame(nullptr, 0);
}

std::vector<Bytes> frames_of(const Bytes &image)
{
    std::vector<Bytes> frames;
    // With a payload limit of P, an image of 2P+1 bytes gives two full frames, one frame of one
    // byte, and the end frame; an empty image gives only the end frame.
    for (size_t off = 0; off < image.size(); off += FRAME_PAYLOAD_MAX) {
        size_t n = std::min<size_t>(FRAME_PAYLOAD_MAX, image.size() - off);
        frames.push_back(
            make_frame(Bytes(image.begin() + (long)off, image.begin() + (long)(off + n))));
    }
    frames.push_back(end_frame());
    return frames;
}

Bytes pattern(size_t n, unsigned seed)
{
    Bytes b(n);
    // Each byte is bits 16 to 23 of a 32-bit linear congruential sequence whose start is derived
    // from seed, so the same size and seed give the same bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &v : b) {
        x = x * 1103515245u + 12345u;
        v = (uint8_t)(x >> 16);
    }
    return b;
}

std::string without_summary(const std::string &out)
{
    static const char *const prefixes[] = {
        ">> Saved: ", ">> Time: ", ">> End frame: ", ">> CRC32: ", ">> MD5: ", ">> SHA-1: "};
    std::string kept;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        // A last line with no newline runs to the end of the output and is still checked.
        end = end == std::string::npos ? out.size() : end + 1;
        std::string line = out.substr(start, end - start);
        bool summary = false;
        for (const char *p : prefixes)
            summary = summary || line.rfind(p, 0) == 0;
        if (!summary)
            kept += line;
        start = end;
    }
    return kept;
}

std::string read_file(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

Bytes read_bytes(const std::filesystem::path &path)
{
    std::string s = read_file(path);
    return Bytes(s.begin(), s.end());
}

void RemoteUnit::start()
{
    auto send = [this] {
        // Past the last frame nothing more is pushed, so the tool's further reads find an empty
        // link and time out.
        if (next >= frames.size())
            return;
        auto altered = first_sending.find(next);
        // An altered first sending is erased once used, so a resend of that frame carries its true
        // bytes.
        if (altered != first_sending.end()) {
            fake_adapter::push_bytes(altered->second);
            first_sending.erase(altered);
        } else {
            fake_adapter::push_bytes(frames[next]);
        }
    };
    fake_adapter::on_write = [this, send](const Bytes &sent) {
        // Only one-byte writes count as acknowledgements; longer writes, and any after the last
        // frame, get no answer.
        if (sent.size() != 1 || next >= frames.size())
            return;
        if (on_ack)
            on_ack(sent[0], next);
        if (sent[0] == REPLY_OK) {
            next++;
            rejections_of_this_frame = 0;
        } else if (sent[0] == REPLY_RETRY) {
            resends++;
            if (++rejections_of_this_frame >= MAX_REJECTIONS) {
                // A tool that rejects sound frames would loop here for ever:
                // fail now, and fall silent so that the dump ends.
                ADD_FAILURE() << "frame " << next << " rejected " << MAX_REJECTIONS << " times";
                next = frames.size();
                return;
            }
        } else {
            // Any byte other than the two replies is ignored and nothing is sent.
            return;
        }
        send();
    };
    send();
}

void ToolTest::SetUp()
{
    fake_adapter::reset();
    fake_adapter::runaway = false;
    fake_platform::reset();
    fthandle = fake_adapter::handle();
    status = FT_OK;
    fp = nullptr;
    temp_.emplace("trawler-test");
    dir = temp_->path();
    path_storage = out_path();
    // c_Path points into path_storage, which must not change while the tool may use c_Path.
    c_Path = path_storage.data();
    c_Port = nullptr;
}

void ToolTest::TearDown()
{
    EXPECT_FALSE(fake_adapter::runaway) << "the tool went on reading after "
                                        << fake_adapter::MAX_SHORT_READS << " timeouts in a row";
    // An output file left open by the tool is closed before its folder is removed.
    if (fp) {
        fclose(fp);
        fp = nullptr;
    }
    fthandle = nullptr;
    c_Path = nullptr;
    // The scratch folder goes last, after the tool's globals no longer point into it.
    temp_.reset();
}

std::string ToolTest::out_path(const std::string &name)
{
    return (dir / name).string();
}

} // namespace kit::tool
