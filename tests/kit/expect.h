// The tool's expected standard output, matched line by line, and byte
// strings compared with where they first differ.
#pragma once

#include "texts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

// The expected standard output, line by line; a line may be given as a
// regular expression where the tool's wording is its own (the lines it adds
// beyond the system's fixed messages) and only the numbers in it are fixed.
class Expect {
public:
    Expect &text(const std::string &s);     // exact text, any number of whole lines
    Expect &like(const std::string &regex); // one line matching the whole regex
    Expect &menu() { return text(kMenu); }
    Expect &pause() { return text(kPause); }
    // ">> MB received: %d!" for a running total of bytes.
    Expect &progress(std::uint64_t total);
    // The "Error: ... incomplete ... N bytes" line of a dump without its end.
    Expect &incomplete(std::uint64_t saved);
    // The ">> ..." rejection line of a frame whose length field says length.
    Expect &oversize(std::uint32_t length);
    // The check-byte rejection line with its four bytes and the length.
    Expect &checkbyte(std::uint8_t b4, std::uint8_t b32, std::uint8_t b5, std::uint8_t blast,
                      std::uint32_t length);

    // The closing line of a dump and the summary after it: the bytes the dump
    // saved (their CRC32, MD5 and SHA-1 are computed here, apart from the tool),
    // the frames it accepted and those sent again, and whether the end frame came.
    Expect &done(const std::vector<std::uint8_t> &saved, std::uint64_t frames, std::uint64_t resent,
                 bool ended);

    testing::AssertionResult matches(const std::string &out) const;

private:
    struct Line {
        bool regex;
        std::string s;
    };
    std::vector<Line> lines_;
    std::string pending_; // exact text not yet ended by a line break
};

// Compares two byte strings and says where they first differ.
testing::AssertionResult same_bytes(const std::vector<std::uint8_t> &got,
                                    const std::vector<std::uint8_t> &want);

// The lines, each ended by a line break (for messages).
std::string join(const std::vector<std::string> &lines);

} // namespace kit
