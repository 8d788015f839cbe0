// Finding the adapter's port by serial number in a small sysfs tree.
#include "temp_dir.h"
#include "usb_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class UsbLookupTest : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = temp_.path();
        fs::create_directories(root_ / "class/tty");
        // A two-port chip: its second interface happens to have the lower number.
        add_port("usb1/1-1", "1-1:1.1", "01", "ttyUSB2", "DODORAR0");
        add_port("usb1/1-1", "1-1:1.0", "00", "ttyUSB3", "DODORAR0");
        add_port("usb1/1-2", "1-2:1.0", "00", "ttyUSB0", "OTHER");
        add_port("usb1/1-3", "1-3:1.0", "00", "ttyUSB1", nullptr); // no serial number
        fs::create_directories(root_ / "class/tty/ttyS0");         // not a USB port
    }

    // Lays out devices/<device>/<interface>/<tty> as the kernel does, with
    // class/tty/<tty>/device pointing at it.
    void add_port(const char *device, const char *interface, const char *number, const char *tty,
                  const char *serial)
    {
        fs::path dev = root_ / "devices" / device;
        fs::create_directories(dev / interface / tty);
        std::ofstream(dev / interface / "bInterfaceNumber") << number << "\n";
        if (serial)
            std::ofstream(dev / "serial") << serial << "\n";
        fs::create_directories(root_ / "class/tty" / tty);
        fs::create_directory_symlink(fs::path("../../../devices") / device / interface / tty,
                                     root_ / "class/tty" / tty / "device");
    }

    std::string find(const char *serial)
    {
        char out[64] = "";
        return usb_find_port(root_.c_str(), serial, out, sizeof out) ? out : "(none)";
    }

    kit::TempDir temp_{"trawler-sysfs"};
    fs::path root_;
};

TEST_F(UsbLookupTest, FindsThePortOfTheAdapterWithThatSerialNumber)
{
    EXPECT_EQ(find("DODORAR0"), "/dev/ttyUSB3"); // the lowest interface
    EXPECT_EQ(find("OTHER"), "/dev/ttyUSB0");
    EXPECT_EQ(find("DODORAR"), "(none)");
    EXPECT_EQ(find(""), "(none)");
}

// Only the exact serial number is the adapter: one that merely starts with
// it, is its start, or has a space more is another device.
TEST(UsbLookupExact, ANearSerialNumberIsNeverTheAdapter)
{
    const char *near[] = {"DODORAR", "DODORAR01", "DODORAR0 ", " DODORAR0", "dodorar0", "DODORAR1"};
    for (const char *serial : near) {
        SCOPED_TRACE(std::string("adapter serial \"") + serial + "\"");
        kit::TempDir temp("trawler-sysfs");
        fs::path root = temp.path();
        fs::path dev = root / "devices/usb1/1-1";
        fs::create_directories(dev / "1-1:1.0/ttyUSB0");
        std::ofstream(dev / "1-1:1.0/bInterfaceNumber") << "00\n";
        std::ofstream(dev / "serial") << serial << "\n";
        fs::create_directories(root / "class/tty/ttyUSB0");
        fs::create_directory_symlink("../../../devices/usb1/1-1/1-1:1.0/ttyUSB0",
                                     root / "class/tty/ttyUSB0/device");
        char out[64] = "";
        EXPECT_EQ(usb_find_port(root.c_str(), "DODORAR0", out, sizeof out), 0) << out;
        // The same tree does hold a port: found by its own serial number.
        EXPECT_EQ(usb_find_port(root.c_str(), serial, out, sizeof out), 1);
        EXPECT_STREQ(out, "/dev/ttyUSB0");
    }
}

TEST_F(UsbLookupTest, MissingTreeOrSmallBufferFindsNothing)
{
    char out[64];
    EXPECT_EQ(usb_find_port((root_ / "nowhere").c_str(), "DODORAR0", out, sizeof out), 0);
    char tiny[8];
    EXPECT_EQ(usb_find_port(root_.c_str(), "DODORAR0", tiny, sizeof tiny), 0);
}

} // namespace
