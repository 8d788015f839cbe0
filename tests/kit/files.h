// Whole files and sample images as byte strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

using Bytes = std::vector<std::uint8_t>;

// The file's bytes; empty when it cannot be read.
Bytes read_file(const std::string &path);
// Replaces the file's contents with bytes.
void write_file(const std::string &path, const Bytes &bytes);
bool exists(const std::string &path);
// The simulated unit's sample image of that size: the same bytes for the same seed.
Bytes sample(std::uint64_t size, std::uint64_t seed = 1);
// "F0 F1 ..." in capitals.
std::string hex(const Bytes &bytes);

} // namespace kit
