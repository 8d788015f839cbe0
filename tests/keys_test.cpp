// Keys from the keyboard's bytes: plain bytes, Esc alone, escape sequences
// of arrow and function keys, broken sequences and the end of input.
#include "keys.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Every key keys_read reports for the given input, up to the end of input.
std::vector<int> keys_of(const std::string &input, int decode)
{
    // The whole input is written and the write end closed before reading. keys_read then sees the
    // end of input after the last byte instead of waiting for more.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), (ssize_t)input.size());
    close(fds[1]);
    std::vector<int> keys;
    // pending is state keys_read keeps between calls. It starts at -1, and the same variable must
    // be passed on every call.
    int pending = -1;
    // decode 1 reads as on a terminal, turning escape sequences into keys. With 0 every byte is a
    // key.
    for (int key; (key = keys_read(fds[0], decode, &pending)) != KEY_EOF;)
        keys.push_back(key);
    close(fds[0]);
    return keys;
}

// One case gives the name PrintTo shows and the test suffix uses, the bytes, and the keys expected
// from them.
struct KeyBytes {
    const char *name;
    std::string input;
    std::vector<int> keys;
};

void PrintTo(const KeyBytes &k, std::ostream *os)
{
    *os << k.name;
}

class DecodedKeys : public testing::TestWithParam<KeyBytes> {};

TEST_P(DecodedKeys, OnATerminal)
{
    EXPECT_EQ(keys_of(GetParam().input, 1), GetParam().keys);
}

// A decoded sequence yields KEY_PREFIX then a code; Up gives KEY_PREFIX, 72, and Ctrl+Up gives the
// same. Unknown or broken sequences give code 0. An overlong one is swallowed up to its '~', so
// the '2' after it is a key of its own.
INSTANTIATE_TEST_SUITE_P(
    Keys, DecodedKeys,
    testing::Values(
        KeyBytes{"Digits", "1234", {'1', '2', '3', '4'}}, KeyBytes{"LoneEsc", "\x1b", {27}},
        KeyBytes{"EscTwice", "\x1b\x1b", {27, 27}},
        KeyBytes{"EscTwiceThenArrow", "\x1b\x1b\x1b[A", {27, 27, KEY_PREFIX, 72}},
        KeyBytes{"Up", "\x1b[A", {KEY_PREFIX, 72}},
        KeyBytes{"LeftThenDigit", "\x1b[D4", {KEY_PREFIX, 75, '4'}},
        KeyBytes{"ApplicationModeDown", "\x1bOB", {KEY_PREFIX, 80}},
        KeyBytes{"F1", "\x1bOP", {KEY_PREFIX, 59}},
        KeyBytes{"ConsoleF1", "\x1b[[A", {KEY_PREFIX, 59}},
        KeyBytes{"F5", "\x1b[15~", {KEY_PREFIX, 63}}, KeyBytes{"F6", "\x1b[17~", {KEY_PREFIX, 64}},
        KeyBytes{"F10", "\x1b[21~", {KEY_PREFIX, 68}},
        KeyBytes{"F12", "\x1b[24~", {KEY_PREFIX, 134}},
        KeyBytes{"Delete", "\x1b[3~", {KEY_PREFIX, 83}},
        KeyBytes{"CtrlUp", "\x1b[1;5A", {KEY_PREFIX, 72}},
        KeyBytes{"AltDigitIsNoMenuKey",
                 "\x1b"
                 "1",
                 {KEY_PREFIX, 0}},
        KeyBytes{"BrokenAtEnd", "\x1b[12", {KEY_PREFIX, 0}},
        KeyBytes{"OverlongSwallowed", "\x1b[" + std::string(100, '1') + "~2", {KEY_PREFIX, 0, '2'}},
        KeyBytes{"Empty", "", {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Bytes that arrive spread out in time: the wait after Esc decides whether
// what follows belongs to the same key.
struct TimedBytes {
    const char *name;
    std::vector<std::pair<int, std::string>> chunks; // delay before, in ms; the bytes
    std::vector<int> keys;
};

void PrintTo(const TimedBytes &k, std::ostream *os)
{
    *os << k.name;
}

class TimedKeys : public testing::TestWithParam<TimedBytes> {};

TEST_P(TimedKeys, OnATerminal)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The typist writes each chunk after its delay, then closes the write end so the reading loop
    // ends.
    std::thread typist([&] {
        for (auto &[delay, bytes] : GetParam().chunks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        }
        close(fds[1]);
    });
    std::vector<int> keys;
    int pending = -1;
    // Keys are read on this thread while the typist writes. The result depends on whether each gap
    // falls within KEY_SEQUENCE_WAIT_MS.
    for (int key; (key = keys_read(fds[0], 1, &pending)) != KEY_EOF;)
        keys.push_back(key);
    typist.join();
    close(fds[0]);
    EXPECT_EQ(keys, GetParam().keys);
}

// The 5 ms gaps must stay under the wait, which is at least 20 ms, and the 400 ms gaps must exceed
// it, which is at most 200 ms. Otherwise the timed cases would flip.
static_assert(KEY_SEQUENCE_WAIT_MS >= 20 && KEY_SEQUENCE_WAIT_MS <= 200,
              "the delays below are chosen against this wait");

INSTANTIATE_TEST_SUITE_P(
    Keys, TimedKeys,
    testing::Values(
        // A remote terminal or a busy machine spreads a key's bytes out.
        TimedBytes{"ArrowBytesAFewMsApart", {{0, "\x1b"}, {5, "["}, {5, "A"}}, {KEY_PREFIX, 72}},
        TimedBytes{"F5BytesAFewMsApart", {{0, "\x1b["}, {5, "15"}, {5, "~"}}, {KEY_PREFIX, 63}},
        TimedBytes{"EscThenDigitAfterTheWait", {{0, "\x1b"}, {400, "1"}}, {27, '1'}},
        TimedBytes{"EscThenBracketAfterTheWait", {{0, "\x1b"}, {400, "[A"}}, {27, '[', 'A'}},
        TimedBytes{"EscTwiceQuickly", {{0, "\x1b"}, {5, "\x1b"}}, {27, 27}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RawKeys, WithoutATerminalEveryByteIsAKey)
{
    // Without decoding, even Esc and the bytes 0 and 255 come through unchanged.
    EXPECT_EQ(keys_of("\x1b[A4", 0), (std::vector<int>{27, '[', 'A', '4'}));
    EXPECT_EQ(keys_of(std::string("\0\xff", 2), 0), (std::vector<int>{0, 255}));
}

// No sequence may turn into a menu key or Esc, whatever its bytes.
TEST(SequenceCodes, AreNeverMenuKeys)
{
    // The menu keys are Esc and the digits '1' to '8'.
    auto is_menu_key = [](int code) { return code == 27 || (code >= '1' && code <= '8'); };
    unsigned char seq[3];
    // Every one- and two-byte sequence is tried, and three-byte ones ending in '~', 'A', '5', ';',
    // 0 or 255.
    for (int a = 0; a < 256; a++) {
        seq[0] = (unsigned char)a;
        ASSERT_FALSE(is_menu_key(key_sequence_code(seq, 1)));
        for (int b = 0; b < 256; b++) {
            seq[1] = (unsigned char)b;
            ASSERT_FALSE(is_menu_key(key_sequence_code(seq, 2))) << a << " " << b;
            for (int c : {int('~'), int('A'), int('5'), int(';'), 0, 255}) {
                seq[2] = (unsigned char)c;
                ASSERT_FALSE(is_menu_key(key_sequence_code(seq, 3))) << a << " " << b << " " << c;
            }
        }
    }
}

} // namespace
