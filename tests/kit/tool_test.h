// What the unit tests of the tool's modules share: dump frames, a remote unit that answers
// acknowledgements through the fake adapter, a scratch folder, and the
// tool's standard output.
#pragma once

#include "fake_adapter.h"
#include "fake_platform.h"
#include "temp_dir.h"

#include <optional>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kit::tool {

using Bytes = std::vector<uint8_t>;

// A frame as the remote unit sends it: big-endian length, check bytes, 26
// unused bytes, payload, zero padding to the frame size.
Bytes make_frame(const Bytes &payload);
Bytes make_frame_with_length(uint32_t length, const Bytes &payload);
Bytes end_frame();
// The frames that carry image, full ones first, and the end frame.
std::vector<Bytes> frames_of(const Bytes &image);
// Deterministic payload bytes.
Bytes pattern(size_t n, unsigned seed = 1);
// The output without the summary lines that follow each dump.
std::string without_summary(const std::string &out);
std::string read_file(const std::filesystem::path &path);
Bytes read_bytes(const std::filesystem::path &path);

// Sends the frames one after another: the next after 0xF0, the same again
// after 0xF1. Frames may be altered for their first sending only.
struct RemoteUnit {
    explicit RemoteUnit(std::vector<Bytes> frames_to_send = {}) : frames(std::move(frames_to_send))
    {
    }

    std::vector<Bytes> frames;
    std::map<size_t, Bytes> first_sending; // frame index -> what is sent first
    size_t next = 0;
    size_t resends = 0;
    // Rejections of one frame after which the test fails and the unit falls silent.
    static constexpr size_t MAX_REJECTIONS = 50;
    size_t rejections_of_this_frame = 0;
    std::function<void(uint8_t ack, size_t frame)> on_ack; // before the answer

    // Queues the first frame and answers through fake_adapter::on_write.
    void start();
};

// Resets both fakes and the tool's module state, and gives a scratch folder.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string out_path(const std::string &name = "image.bin");
    std::filesystem::path dir; // a fresh folder per test, removed afterwards
    std::string path_storage;

private:
    std::optional<kit::TempDir> temp_;
};

} // namespace kit::tool
