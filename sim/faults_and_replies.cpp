// Fault and reply texts as the command line and tests give them, and sizes.
#include "remote_sim.h"
#include "detail.h"

#include <stdexcept>

namespace remote_sim {
namespace {

// Pairs each FaultKind with the name a fault text starts with; parse_fault looks names up here,
// and fault_kind_name looks kinds up, giving "?" for a kind not listed.
struct FaultName {
    FaultKind kind;
    const char *name;
};
constexpr FaultName kFaultNames[] = {
    {FaultKind::kBadCheckA, "bad-a"},   {FaultKind::kBadCheckB, "bad-b"},
    {FaultKind::kOversize, "oversize"}, {FaultKind::kStrayByte, "stray"},
    {FaultKind::kSilence, "silence"},   {FaultKind::kCutShort, "cut"},
    {FaultKind::kHangUp, "hangup"},     {FaultKind::kLeadBytes, "lead"},
    {FaultKind::kTrailBytes, "trail"},
};

// Takes the whole text as one unsigned number in base. std::stoull alone would stop at the first
// bad character and accept a sign, so "12x" fails because used is 2 of 3, and "-1" fails on its
// sign instead of wrapping. An out-of-range value makes stoull throw, which is reported as not a
// number.
std::uint64_t parse_number(const std::string &text, int base, const std::string &what)
{
    if (text.empty())
        throw std::invalid_argument(what + ": missing number");
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, base);
    } catch (const std::exception &) {
        throw std::invalid_argument(what + ": not a number: '" + text + "'");
    }
    if (used != text.size() || text[0] == '-' || text[0] == '+')
        throw std::invalid_argument(what + ": not a number: '" + text + "'");
    return v;
}

// Always hexadecimal, with or without 0x: "0xff" and "ff" give 255, while "1ff" is 511 and is
// refused. The prefix is stripped only when digits follow it.
std::uint8_t parse_byte(const std::string &text, const std::string &what)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    std::uint64_t v = parse_number(digits, 16, what);
    if (v > 0xFF)
        throw std::invalid_argument(what + ": not a byte: '" + text + "'");
    return static_cast<std::uint8_t>(v);
}

// Keeps empty fields and always returns at least one part: "a,,b" gives {"a","","b"} and "" gives
// {""}. On the last field at is npos, so the length passed to substr is huge and substr takes the
// rest.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

} // namespace

using detail::kCommandNames;
using detail::parse_int;

// A 0x prefix with digits after it selects base 16 ("0x1F" gives 31); anything else, "0x" alone
// included, is read as decimal.
std::uint64_t detail::parse_int(const std::string &text, const std::string &what)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return parse_number(text.substr(2), 16, what);
    return parse_number(text, 10, what);
}

// The value a fault kind carries until a key overrides it: the stray byte itself, an oversize
// length one above kPayloadMax, half a frame's bytes for cut and hangup, and 0 for the rest.
std::uint32_t default_value(FaultKind kind)
{
    switch (kind) {
    case FaultKind::kStrayByte: return 0xAA;
    case FaultKind::kOversize: return kPayloadMax + 1;
    case FaultKind::kCutShort: return kFrameSize / 2;
    case FaultKind::kHangUp: return kFrameSize / 2;
    default: return 0;
    }
}

std::string fault_kind_name(FaultKind kind)
{
    for (const auto &f : kFaultNames)
        if (f.kind == kind)
            return f.name;
    return "?";
}

// Reads "KIND[,KEY=VALUE...]": for example, "stray,byte=0x55,count=3" gives kStrayByte with value
// 0x55 and count 3. The keys dump, frame and count apply to every kind, and the others only to
// their own kinds. A key given twice keeps its last value.
Fault parse_fault(const std::string &text)
{
    std::vector<std::string> parts = split(text, ',');
    Fault fault;
    bool known = false;
    // The names are distinct, so at most one entry matches; parts[0] always exists because split
    // returns at least one part.
    for (const auto &f : kFaultNames)
        if (parts[0] == f.name) {
            fault.kind = f.kind;
            known = true;
        }
    const std::string what = "fault '" + text + "'";
    if (!known)
        throw std::invalid_argument(what + ": unknown kind '" + parts[0] + "'");
    // Defaults go in before the keys are read, so any key given replaces them.
    fault.value = default_value(fault.kind);
    if (fault.kind == FaultKind::kLeadBytes || fault.kind == FaultKind::kTrailBytes)
        fault.bytes = {0x00};
    for (std::size_t i = 1; i < parts.size(); ++i) {
        std::size_t eq = parts[i].find('=');
        if (eq == std::string::npos)
            throw std::invalid_argument(what + ": expected KEY=VALUE, got '" + parts[i] + "'");
        std::string key = parts[i].substr(0, eq), val = parts[i].substr(eq + 1);
        if (key == "dump") {
            std::uint64_t d = parse_int(val, what);
            if (d > UINT32_MAX)
                throw std::invalid_argument(what + ": dump number too large");
            fault.dump = static_cast<std::uint32_t>(d);
        } else if (key == "frame") {
            fault.frame = parse_int(val, what);
        } else if (key == "count") {
            std::uint64_t c = parse_int(val, what);
            if (c == 0 || c > UINT32_MAX)
                throw std::invalid_argument(what + ": count must be at least 1");
            fault.count = static_cast<std::uint32_t>(c);
        } else if (key == "byte" && fault.kind == FaultKind::kStrayByte) {
            fault.value = parse_byte(val, what);
        } else if (key == "length" && fault.kind == FaultKind::kOversize) {
            std::uint64_t len = parse_int(val, what);
            // A length at or below kPayloadMax would no longer be oversize, so it is refused.
            if (len <= kPayloadMax || len > UINT32_MAX)
                throw std::invalid_argument(what + ": length must be above " +
                                            std::to_string(kPayloadMax));
            fault.value = static_cast<std::uint32_t>(len);
        } else if (key == "bytes" &&
                   (fault.kind == FaultKind::kCutShort || fault.kind == FaultKind::kHangUp)) {
            std::uint64_t n = parse_int(val, what);
            if (n >= kFrameSize)
                throw std::invalid_argument(what + ": bytes must be below " +
                                            std::to_string(kFrameSize));
            fault.value = static_cast<std::uint32_t>(n);
        } else if (key == "sends" && fault.kind == FaultKind::kSilence) {
            std::uint64_t n = parse_int(val, what);
            if (n > UINT32_MAX)
                throw std::invalid_argument(what + ": sends too large");
            fault.value = static_cast<std::uint32_t>(n);
        } else if (key == "hex" &&
                   (fault.kind == FaultKind::kLeadBytes || fault.kind == FaultKind::kTrailBytes)) {
            // Two hex digits make each byte, and they replace the default single zero: "0a0b"
            // gives {0x0A, 0x0B}, while an odd count such as "abc" is refused.
            if (val.empty() || val.size() % 2 != 0)
                throw std::invalid_argument(what + ": hex needs two digits a byte");
            fault.bytes.clear();
            for (std::size_t at = 0; at < val.size(); at += 2)
                fault.bytes.push_back(parse_byte(val.substr(at, 2), what));
        } else {
            // Reached by an unknown key, and by a known key on a kind it does not apply to, such
            // as byte on cut.
            throw std::invalid_argument(what + ": '" + key + "' does not apply to " + parts[0]);
        }
    }
    return fault;
}

Replies default_replies()
{
    Replies r;
    for (const auto &c : kCommandNames)
        r[c.code] = {kOk};
    return r;
}

// Sets one command's reply and leaves the others as they were; "all" sets every known command.
// "ok" and "retry" give one byte each, and "none" gives no bytes. Anything else is comma-separated
// hex bytes: for example, "check=0xf0,05" gives {0xF0, 0x05}.
void parse_reply(const std::string &text, Replies &replies)
{
    const std::string what = "reply '" + text + "'";
    std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument(what + ": expected CMD=REPLY");
    std::string cmd = text.substr(0, eq), reply = text.substr(eq + 1);
    std::vector<std::uint8_t> bytes;
    if (reply == "ok") {
        bytes = {kOk};
    } else if (reply == "retry") {
        bytes = {kRetry};
    } else if (reply != "none") {
        for (const auto &b : split(reply, ','))
            bytes.push_back(parse_byte(b, what));
    }
    if (cmd == "all") {
        for (const auto &c : kCommandNames)
            replies[c.code] = bytes;
        return;
    }
    int code = command_code(cmd);
    if (code < 0)
        throw std::invalid_argument(what + ": unknown command '" + cmd + "'");
    replies[static_cast<std::uint8_t>(code)] = bytes;
}

// Suffixes are binary powers, so "4k" gives 4096 and "0x10M" gives 16 MiB. A lone suffix such as
// "k" leaves no digits and is refused. The check divides before multiplying, so the product cannot
// wrap.
std::uint64_t parse_size(const std::string &text)
{
    const std::string what = "size '" + text + "'";
    if (text.empty())
        throw std::invalid_argument(what + ": empty");
    std::uint64_t mult = 1;
    std::string digits = text;
    switch (text.back()) {
    case 'k':
    case 'K': mult = 1ull << 10; break;
    case 'm':
    case 'M': mult = 1ull << 20; break;
    case 'g':
    case 'G': mult = 1ull << 30; break;
    default: break;
    }
    if (mult != 1)
        digits.pop_back();
    std::uint64_t v = parse_int(digits, what);
    if (v > UINT64_MAX / mult)
        throw std::invalid_argument(what + ": too large");
    return v * mult;
}

} // namespace remote_sim
