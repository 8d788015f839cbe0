// Finding the adapter's port by serial number in a small sysfs tree.
#include "temp_dir.h"
#include "usb_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <array>
#include <fstream>
#include <string>
#include <vector>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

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

    // The adapters the lookup lists, each as "PORT USB-PATH HELD HOLDER".
    std::vector<std::string> list(const char *serial = "DODORAR0")
    {
        std::string dev = (root_ / "dev").string(), locks = (root_ / "locks").string();
        UsbRoots roots = {root_.c_str(), dev.c_str(), locks.c_str()};
        AdapterInfo found[8];
        int n = usb_list_adapters(&roots, serial, found, 8);
        std::vector<std::string> lines;
        for (int i = 0; i < n && i < 8; i++)
            lines.push_back(std::string(found[i].port) + " " + found[i].usb_path + " " +
                            (found[i].held ? "held" : "free") + " " + found[i].holder);
        if (n > 8)
            lines.push_back("and " + std::to_string(n - 8) + " more");
        return lines;
    }

    // The device node dev/<tty>, and a line of the locks table for it.
    std::string node(const char *tty)
    {
        fs::create_directories(root_ / "dev");
        fs::path path = root_ / "dev" / tty;
        std::ofstream(path).put('\0');
        struct stat st;
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        char text[64];
        snprintf(text, sizeof text, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                 (unsigned long long)st.st_ino);
        return text;
    }

    void locks(const std::string &text) { std::ofstream(root_ / "locks") << text; }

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

// Every adapter has the serial number DODORAR0; each USB device is one
// adapter, listed in the order of its port numbers, and the lookup by serial
// number does not pick one of several.
TEST_F(UsbLookupTest, ListsEachAdapterWithThatSerialNumberOnce)
{
    struct Case {
        const char *name;
        std::vector<std::array<const char *, 5>> ports; // device, interface, number, tty, serial
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"the fixture's two-port chip alone", {}, {"/dev/ttyUSB3 1-1 free "}},
        {"two adapters",
         {{"usb1/1-4/1-4.2", "1-4.2:1.0", "00", "ttyUSB5", "DODORAR0"}},
         {"/dev/ttyUSB3 1-1 free ", "/dev/ttyUSB5 1-4.2 free "}},
        {"three adapters, one of them a two-port chip as well",
         {{"usb1/1-4/1-4.2", "1-4.2:1.0", "00", "ttyUSB5", "DODORAR0"},
          {"usb2/2-1", "2-1:1.0", "00", "ttyUSB7", "DODORAR0"},
          {"usb2/2-1", "2-1:1.1", "01", "ttyUSB6", "DODORAR0"}},
         {"/dev/ttyUSB3 1-1 free ", "/dev/ttyUSB5 1-4.2 free ", "/dev/ttyUSB7 2-1 free "}},
        {"serial numbers that only start alike",
         {{"usb1/1-5", "1-5:1.0", "00", "ttyUSB8", "DODORAR0A"},
          {"usb1/1-6", "1-6:1.0", "00", "ttyUSB9", "DODORAR00"},
          {"usb1/1-7", "1-7:1.0", "00", "ttyUSB10", "dodorar0"}},
         {"/dev/ttyUSB3 1-1 free "}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &p : c.ports)
            add_port(p[0], p[1], p[2], p[3], p[4]);
        EXPECT_EQ(list(), c.listed);
        char out[64] = "unwritten";
        int found = usb_find_port(root_.c_str(), "DODORAR0", out, sizeof out);
        EXPECT_EQ(found, (int)c.listed.size());
        if (c.listed.size() > 1) {
            EXPECT_STREQ(out, "unwritten");
        }
        // The next case starts from the fixture again.
        for (const auto &p : c.ports) {
            fs::remove_all(root_ / "class/tty" / p[3]);
            fs::remove_all(root_ / "devices" / p[0]);
        }
    }
    EXPECT_EQ(list("OTHER"), std::vector<std::string>{"/dev/ttyUSB0 1-2 free "});
    EXPECT_EQ(list("NOBODY"), std::vector<std::string>{});
}

// More adapters than the caller's list holds: the list is filled to its size,
// nothing past it is written, and all of them are counted.
TEST_F(UsbLookupTest, AListShorterThanTheAdaptersIsFilledAndTheRestCounted)
{
    add_port("usb1/1-4", "1-4:1.0", "00", "ttyUSB5", "DODORAR0");
    add_port("usb1/1-5", "1-5:1.0", "00", "ttyUSB6", "DODORAR0");
    std::string dev = (root_ / "dev").string(), locks = (root_ / "locks").string();
    UsbRoots roots = {root_.c_str(), dev.c_str(), locks.c_str()};
    for (int max : {0, 1, 2}) {
        SCOPED_TRACE(max);
        AdapterInfo found[4];
        memset(found, 0x5A, sizeof found);
        EXPECT_EQ(usb_list_adapters(&roots, "DODORAR0", found, max), 3);
        const char *ports[] = {"/dev/ttyUSB3", "/dev/ttyUSB5"};
        for (int i = 0; i < max; i++)
            EXPECT_STREQ(found[i].port, ports[i]);
        for (int i = max; i < 4; i++) {
            const unsigned char *b = (const unsigned char *)&found[i];
            EXPECT_EQ(std::count(b, b + sizeof found[i], 0x5A), (long)sizeof found[i])
                << "entry " << i << " written";
        }
    }
}

// A holder's lock shows in the locks table by the node's device and inode;
// a waiter's line, a lock on another file and an unreadable table do not.
TEST_F(UsbLookupTest, AnAdapterIsHeldWhenALockOnItsNodeShows)
{
    add_port("usb1/1-4", "1-4:1.0", "00", "ttyUSB5", "DODORAR0");
    std::string first = node("ttyUSB3"), second = node("ttyUSB5"), other = node("ttyUSB0");
    struct Case {
        const char *name;
        std::string table;
        std::vector<std::string> listed;
    };
    const Case cases[] = {
        {"no table", "", {"/dev/ttyUSB3 1-1 free ", "/dev/ttyUSB5 1-4 free "}},
        {"the second held by a flock",
         "1: POSIX  ADVISORY  WRITE 77 " + other +
             " 0 EOF\n"
             "2: FLOCK  ADVISORY  WRITE 4242 " +
             second + " 0 EOF\n",
         {"/dev/ttyUSB3 1-1 free ", "/dev/ttyUSB5 1-4 held process 4242"}},
        {"a waiter only",
         "3: -> FLOCK  ADVISORY  WRITE 99 " + first + " 0 EOF\n",
         {"/dev/ttyUSB3 1-1 free ", "/dev/ttyUSB5 1-4 free "}},
        {"both, one by an open file's lock without a process",
         "1: OFDLCK ADVISORY  WRITE -1 " + first +
             " 0 EOF\n"
             "2: POSIX  ADVISORY  READ 31 " +
             second + " 0 EOF\n",
         {"/dev/ttyUSB3 1-1 held ", "/dev/ttyUSB5 1-4 held process 31"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "locks");
        if (!c.table.empty())
            locks(c.table);
        EXPECT_EQ(list(), c.listed);
    }
}

// An adapter whose node this user may not read and write is listed as
// refused, whoever holds it; one it may open, or whose node is not there,
// is not. The lookup runs as an ordinary user in a child process.
TEST_F(UsbLookupTest, AnAdapterIsRefusedWhenThisUserMayNotOpenItsNode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    add_port("usb1/1-4", "1-4:1.0", "00", "ttyUSB5", "DODORAR0");
    add_port("usb1/1-5", "1-5:1.0", "00", "ttyUSB6", "DODORAR0"); // no node
    add_port("usb1/1-6", "1-6:1.0", "00", "ttyUSB7", "DODORAR0");
    node("ttyUSB3");
    node("ttyUSB5");
    node("ttyUSB7");
    fs::permissions(root_ / "dev/ttyUSB3", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(root_ / "dev/ttyUSB5", fs::perms::all);
    // Others may read it but not write: no use for a dump either.
    fs::permissions(root_ / "dev/ttyUSB7", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
    fs::permissions(root_, fs::perms::all); // the ordinary user may look in
    auto refused = [&] {
        std::string dev = (root_ / "dev").string(), locks = (root_ / "locks").string();
        UsbRoots roots = {root_.c_str(), dev.c_str(), locks.c_str()};
        AdapterInfo found[8];
        std::string seen;
        int n = usb_list_adapters(&roots, "DODORAR0", found, 8);
        for (int i = 0; i < n; i++)
            seen += std::string(found[i].port) + (found[i].refused ? " refused\n" : " open\n");
        return seen;
    };
    EXPECT_EQ(refused(),
              "/dev/ttyUSB3 open\n/dev/ttyUSB5 open\n/dev/ttyUSB6 open\n/dev/ttyUSB7 open\n");
    auto as_nobody = [&] {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            exit(3);
        fprintf(stderr, "%s", refused().c_str());
        exit(0);
    };
    EXPECT_EXIT(as_nobody(), testing::ExitedWithCode(0),
                testing::Eq("/dev/ttyUSB3 refused\n/dev/ttyUSB5 open\n/dev/ttyUSB6 open\n"
                            "/dev/ttyUSB7 refused\n"));
}

TEST_F(UsbLookupTest, UsbPathsNameTheSocket)
{
    add_port("usb3/3-1/3-1.4/3-1.4.2", "3-1.4.2:1.0", "00", "ttyUSB6", "DODORAR0");
    struct Case {
        const char *text;
        bool is_path;
        const char *port; // at that path, or null
    };
    const Case cases[] = {
        {"1-1", true, "/dev/ttyUSB3"}, // the lowest interface of the two-port chip
        {"3-1.4.2", true, "/dev/ttyUSB6"},
        {"1-2", true, "/dev/ttyUSB0"},
        {"3-1.4", true, nullptr}, // a hub
        {"9-9", true, nullptr},
        {"1-", false, nullptr},
        {"-1", false, nullptr},
        {"1-1.", false, nullptr},
        {"1-1..2", false, nullptr},
        {"usb1", false, nullptr},
        {"1-1:1.0", false, nullptr},
        {"/dev/ttyUSB0", false, nullptr},
        {"", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(usb_is_path(c.text), c.is_path);
        char out[64] = "";
        EXPECT_EQ(usb_port_at_path(root_.c_str(), c.text, out, sizeof out), c.port != nullptr);
        if (c.port) {
            EXPECT_STREQ(out, c.port);
        }
    }

    // An open port's USB path, from its device numbers, whatever it was
    // opened by; a port that is no USB adapter has none.
    fs::create_directories(root_ / "dev/char");
    fs::create_directory_symlink("../../class/tty/ttyUSB6", root_ / "dev/char/188:6");
    fs::create_directory_symlink("../../class/tty/ttyS0", root_ / "dev/char/4:64");
    char out[64] = "";
    EXPECT_TRUE(usb_path_of_device(root_.c_str(), 188, 6, out, sizeof out));
    EXPECT_STREQ(out, "3-1.4.2");
    EXPECT_FALSE(usb_path_of_device(root_.c_str(), 4, 64, out, sizeof out));
    EXPECT_FALSE(usb_path_of_device(root_.c_str(), 188, 9, out, sizeof out));
}

} // namespace
