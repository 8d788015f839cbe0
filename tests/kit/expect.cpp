/*
 * Builds the expected standard output as a list of lines, each either exact text or a regular
 * expression for a whole line, and compares a captured output against it. text splits its argument
 * on line breaks and keeps an unfinished last line in pending_, which a later text call can
 * complete. The helper methods only format a fixed message and hand it to text or like. matches
 * splits the real output the same way and reports the first line where the two disagree.
 */
#include "expect.h"

#include "sums.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

namespace kit {

Expect &Expect::text(const std::string &s)
{
    // Each line kept includes its own line break, so matching compares lines together with their
    // breaks.
    for (char c : s) {
        pending_ += c;
        if (c == '\n') {
            lines_.push_back({false, pending_});
            pending_.clear();
        }
    }
    return *this;
}

Expect &Expect::like(const std::string &regex)
{
    // A regex always stands for one whole line, so unfinished exact text before it would be lost
    // in the comparison.
    if (!pending_.empty())
        ADD_FAILURE() << "Expect::like in the middle of a line";
    lines_.push_back({true, regex});
    return *this;
}

Expect &Expect::progress(std::uint64_t total)
{
    // The total is shown in whole MiB, rounded down: 3 MiB plus 5 bytes, 3145733, shifts to 3.
    return text(">> MB received: " + std::to_string(static_cast<std::int32_t>(total >> 20)) +
                "!\n");
}

Expect &Expect::incomplete(std::uint64_t saved)
{
    // The word boundaries keep saved from matching part of a larger number, so 100 does not match
    // within 1000.
    return like("Error: .*\\b[Ii]ncomplete\\b.*\\b" + std::to_string(saved) + "\\b.*");
}

Expect &Expect::oversize(std::uint32_t length)
{
    return like(">> .*\\b" + std::to_string(length) + "\\b.*");
}

Expect &Expect::checkbyte(std::uint8_t b4, std::uint8_t b32, std::uint8_t b5, std::uint8_t blast,
                          std::uint32_t length)
{
    char buf[160];
    std::snprintf(
        buf, sizeof buf,
        ">> Checkbyte Error: Byte[4] -> 0x%x -> 0x%x;  Byte[5] -> 0x%x -> 0x%x; DVD-Bytes -> %d!\n",
        b4, b32, b5, blast, static_cast<int>(length));
    return text(buf);
}

Expect &Expect::done(const std::vector<std::uint8_t> &saved, std::uint64_t frames,
                     std::uint64_t resent, bool ended)
{
    text("\n>> Dumping done!\n");
    text(">> Saved: " + std::to_string(saved.size()) + " bytes; frames accepted: " +
         std::to_string(frames) + ", sent again: " + std::to_string(resent) + "\n");
    like(">> Time: [0-9]+\\.[0-9] s, [0-9]+\\.[0-9]{2} MiB/s");
    text(ended ? ">> End frame: received\n" : ">> End frame: not received, image incomplete\n");
    // With no saved bytes no fingerprint lines are expected, so the expectation stops after the
    // end-frame line.
    if (saved.empty())
        return *this;
    const Sums sums = sums_of(saved);
    text(">> CRC32: " + sums.crc32 + "\n");
    text(">> MD5: " + sums.md5 + "\n");
    text(">> SHA-1: " + sums.sha1 + "\n");
    return *this;
}

testing::AssertionResult Expect::matches(const std::string &out) const
{
    std::vector<std::string> got;
    std::string cur;
    for (char c : out) {
        cur += c;
        if (c == '\n') {
            got.push_back(cur);
            cur.clear();
        }
    }
    // An output that does not end in a line break keeps its last piece as one more line, so that
    // line never equals an exact line ending in a break.
    if (!cur.empty())
        got.push_back(cur);
    std::vector<Line> want = lines_;
    // Unfinished expected text counts as a last line without a break.
    if (!pending_.empty())
        want.push_back({false, pending_});

    // Running to the longer of the two makes missing and extra lines fail as well as differing
    // ones; only the first mismatch is reported.
    for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        bool ok = i < got.size() && i < want.size();
        if (ok) {
            if (want[i].regex) {
                const std::string &g = got[i];
                // A regex line must end in a line break, and the pattern must match all the rest
                // of it.
                ok = !g.empty() && g.back() == '\n' &&
                     std::regex_match(g.substr(0, g.size() - 1), std::regex(want[i].s));
            } else {
                ok = got[i] == want[i].s;
            }
        }
        if (!ok) {
            std::ostringstream msg;
            msg << "standard output differs at line " << i + 1 << "\n  expected: "
                << (i < want.size() ? (want[i].regex ? "/" + want[i].s + "/" : want[i].s)
                                    : "(end of output)")
                << "\n  actual:   " << (i < got.size() ? got[i] : "(end of output)")
                << "\n--- whole output ---\n"
                << out << "--- end ---";
            return testing::AssertionFailure() << msg.str();
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult same_bytes(const std::vector<std::uint8_t> &got,
                                    const std::vector<std::uint8_t> &want)
{
    if (got == want)
        return testing::AssertionSuccess();
    std::size_t i = 0;
    // i stops at the first differing offset or at the shorter length: got {1,2} against want
    // {1,2,3} reports offset 2.
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return testing::AssertionFailure() << "file has " << got.size() << " bytes, expected "
                                       << want.size() << "; first difference at offset " << i;
}

std::string join(const std::vector<std::string> &lines)
{
    // An empty list gives an empty string.
    std::string s;
    for (const auto &x : lines)
        s += x + "\n";
    return s;
}

} // namespace kit
