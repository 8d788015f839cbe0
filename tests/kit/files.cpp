/*
 * Whole-file helpers for the tests: reading and replacing a file's bytes, checking that a path
 * exists, building the simulator's sample image for a seed, and printing bytes as spaced capital
 * hex.
 */
#include "files.h"

#include "remote_sim.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace kit {

Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty result, as both iterators are at the end from
    // the start.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Bytes sample(std::uint64_t size, std::uint64_t seed)
{
    Bytes b(size);
    // The sample is filled from offset 0, so the same size and seed always give the same bytes.
    remote_sim::fill_sample(seed, 0, b.data(), b.size());
    return b;
}

std::string hex(const Bytes &bytes)
{
    std::string s;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // buf holds two digits and the terminator; bytes 0x0A, 0xFF give "0A FF".
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i)
            s += ' ';
        s += buf;
    }
    return s;
}

} // namespace kit
