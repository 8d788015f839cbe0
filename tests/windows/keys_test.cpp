// Extended keys on the Windows console: the key read gives a prefix code and
// a scan code, and the menu gives the pair its two passes of an unknown key.
// No scan code may be taken for a menu key, though many equal one's code.
#include "device.h"
#include "key_codes.h"
#include "menu.h"
#include "output.h"
#include "platform.h"
#include "texts.h"
#include "tool_test.h"

#include <deque>
#include <string>
#include <vector>

using namespace kit::tool;

namespace {

struct Codes {
    std::deque<int> left;
};

int next_code(void *source)
{
    Codes *codes = static_cast<Codes *>(source);
    if (codes->left.empty())
        return KEY_EOF;
    int c = codes->left.front();
    codes->left.pop_front();
    return c;
}

// Every key the codes make, until they run out.
std::vector<int> keys_of(std::deque<int> codes)
{
    Codes source{std::move(codes)};
    std::vector<int> keys;
    int pending = -1;
    for (int key; (key = key_from_codes(next_code, &source, &pending)) != KEY_EOF;)
        keys.push_back(key);
    return keys;
}

class ExtendedKeys : public ToolTest {};

// The codes _getch documents for these keys: 0 or 0xE0, then the scan code.
struct ExtendedKey {
    const char *name;
    int prefix, scan;
};
const ExtendedKey EXTENDED_KEYS[] = {
    {"Alt+1", 0, 0x78},    {"Alt+2", 0, 0x79},        {"Alt+3", 0, 0x7A},     {"Alt+4", 0, 0x7B},
    {"Alt+5", 0, 0x7C},    {"Alt+6", 0, 0x7D},        {"Alt+7", 0, 0x7E},     {"Alt+8", 0, 0x7F},
    {"Alt+9", 0, 0x80},    {"Alt+0", 0, 0x81},        {"Alt+.", 0, 0x34},     {"Alt+,", 0, 0x33},
    {"Alt+N", 0, 0x31},    {"Alt+M", 0, 0x32},        {"Alt+/", 0, 0x35},     {"Alt+]", 0, 0x1B},
    {"Alt+Esc", 0, 0x01},  {"F1", 0, 0x3B},           {"F2", 0, 0x3C},        {"F3", 0, 0x3D},
    {"F4", 0, 0x3E},       {"F5", 0, 0x3F},           {"F6", 0, 0x40},        {"F7", 0, 0x41},
    {"F8", 0, 0x42},       {"F9", 0, 0x43},           {"F10", 0, 0x44},       {"F11", 0xE0, 0x85},
    {"F12", 0xE0, 0x86},   {"Up", 0xE0, 0x48},        {"Left", 0xE0, 0x4B},   {"Right", 0xE0, 0x4D},
    {"Down", 0xE0, 0x50},  {"Insert", 0xE0, 0x52},    {"Delete", 0xE0, 0x53}, {"Home", 0xE0, 0x47},
    {"Keypad 5", 0, 0x4C}, {"Page Down", 0xE0, 0x51},
};

TEST_F(ExtendedKeys, AreTwoUnknownKeysAndSendNothing)
{
    for (const ExtendedKey &k : EXTENDED_KEYS) {
        SCOPED_TRACE(k.name);
        fake_adapter::reset();
        fake_platform::reset();
        fthandle = nullptr;
        c_Path = nullptr;
        std::vector<int> keys = keys_of({k.prefix, k.scan, 27});
        ASSERT_EQ(keys.size(), 3u);
        EXPECT_EQ(keys[0], KEY_PREFIX);
        EXPECT_EQ(keys[2], 27);
        fake_platform::keys.assign(keys.begin(), keys.end());
        std::string path = out_path();
        char arg0[] = "trawler";
        std::vector<char *> argv = {arg0, path.data(), nullptr};
        testing::internal::CaptureStdout();
        trawler_main(2, argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        const std::string unknown = kit::kMenu + ">> Unknown Key!\n";
        EXPECT_EQ(out, unknown + unknown + kit::kMenu + kit::kPause);
        for (const fake_adapter::Call &call : fake_adapter::calls)
            EXPECT_NE(call.op, "FT_Write") << "a command was sent";
    }
}

TEST_F(ExtendedKeys, CharactersStayThemselvesAroundThem)
{
    // A digit, an extended key, Esc: the digit and Esc are keys of their own,
    // the scan code between them is none of the menu's. A prefix code whose
    // scan code never comes is the end of the keys.
    std::vector<int> keys = keys_of({'4', 0xE0, 0x34, 27, 0});
    EXPECT_EQ(keys, (std::vector<int>{'4', KEY_PREFIX, KEY_SCAN_CODE + 0x34, 27}));
}

} // namespace
