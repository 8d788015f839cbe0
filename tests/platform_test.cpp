// The real platform layer: sleeping measured on the monotonic clock, and the
// fatal-signal handling that cuts an unacknowledged payload back off the
// output file (the adapter is the scripted stand-in, the platform is real).
#include "cleanup.h"
#include "device.h"
#include "fake_adapter.h"
#include "output.h"
#include "platform.h"
#include "remote.h"
#include "remote_sim.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dlfcn.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// The system's fsync and fdatasync, seen from here: this program's own
// definitions come before the C library's, so every sync the platform layer
// asks for passes through them. Each is recorded with the size the file had
// when the sync was asked for, and may be made to fail.
namespace syncs {
struct Seen {
    int fd;
    long long size;
};
std::vector<Seen> seen;
int fail_with = 0; // an error number for the next syncs, or 0

int pass(const char *name, int fd)
{
    struct stat st;
    seen.push_back({fd, fstat(fd, &st) == 0 ? (long long)st.st_size : -1});
    if (fail_with) {
        errno = fail_with;
        return -1;
    }
    auto real = (int (*)(int))dlsym(RTLD_NEXT, name);
    return real ? real(fd) : 0;
}
} // namespace syncs

extern "C" int fsync(int fd)
{
    return syncs::pass("fsync", fd);
}

extern "C" int fdatasync(int fd)
{
    return syncs::pass("fdatasync", fd);
}

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}

// Syncing a file hands stdio's buffer to the system first and then asks the
// system to put the file on the disk; a sync that fails, or a buffer that
// cannot be written, is never reported as done.
TEST(Sync, TheFileReachesTheSystemAndIsSyncedOrTheErrorIsReturned)
{
    kit::TempDir dir("trawler-sync");
    std::string path = (dir.path() / "image.bin").string();
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IOFBF, 1 << 16);
    fwrite("abc", 1, 3, f); // still in stdio's buffer

    syncs::seen.clear();
    EXPECT_EQ(plat_sync_file(f), 0);
    ASSERT_EQ(syncs::seen.size(), 1u) << "no sync asked of the system";
    EXPECT_EQ(syncs::seen[0].fd, fileno(f));
    EXPECT_EQ(syncs::seen[0].size, 3) << "synced before the buffer was written";

    fwrite("de", 1, 2, f);
    syncs::seen.clear();
    syncs::fail_with = EIO;
    EXPECT_EQ(plat_sync_file(f), EIO);
    syncs::fail_with = 0;
    EXPECT_EQ(syncs::seen.size(), 1u);
    fclose(f);

    // A device that takes no bytes: stdio's buffer cannot be written.
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IOFBF, 1 << 16);
    fwrite("abc", 1, 3, full);
    EXPECT_EQ(plat_sync_file(full), ENOSPC);
    fclose(full);
}

// The settle after opening the adapter (150 ms) and the wait before a frame
// is taken again (1000 ms) must last at least that long.
TEST(Sleep, LastsAtLeastTheTimeAsked)
{
    for (unsigned ms : {150u, 1000u}) {
        SCOPED_TRACE(ms);
        uint64_t start = monotonic_us();
        plat_sleep_ms(ms);
        uint64_t slept = monotonic_us() - start;
        EXPECT_GE(slept, ms * 1000ull);
    }
}

Bytes frame_of(const Bytes &payload)
{
    return remote_sim::make_frame(payload.data(), (uint32_t)payload.size());
}

Bytes read_bytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Moment {
    AfterSave,  // the payload is in the file, its 0xF0 not yet sent
    FirstSave,  // the same for the first payload of an image made at start-up
    AckGoesOut, // while the 0xF0 is being sent, and it goes out
    AckFails,   // while the 0xF0 is being sent, and it cannot be
};

struct WindowCase {
    const char *name;
    int sig;
    Moment at;
};

void PrintTo(const WindowCase &c, std::ostream *os)
{
    *os << c.name;
}

class SignalWindow : public testing::TestWithParam<WindowCase> {};

// A fatal signal around the acknowledgement of a payload: the process ends by
// that signal, and the file holds exactly the payloads whose 0xF0 went out.
TEST_P(SignalWindow, FileHoldsExactlyTheAcknowledgedPayloads)
{
    const WindowCase &c = GetParam();
    kit::TempDir temp("trawler-platform");
    const std::filesystem::path &dir = temp.path();
    std::string path = (dir / "image.bin").string();
    Bytes first(3000), second(5000);
    for (size_t i = 0; i < first.size(); i++)
        first[i] = (uint8_t)(i * 7 + 1);
    for (size_t i = 0; i < second.size(); i++)
        second[i] = (uint8_t)(i * 13 + 5);

    // The tool's side, in a child process that the signal ends.
    auto tool = [&] {
        plat_init();
        c_Path = path.data();
        fthandle = fake_adapter::handle();
        if (c.at == Moment::FirstSave) {
            // As the tool does: held from start-up, before anything is saved.
            if (output_hold() != 0)
                exit(3);
            saveToFile(first.data(), (uint32_t)first.size());
            raise(c.sig);
        } else if (c.at == Moment::AfterSave) {
            fake_adapter::push_bytes(frame_of(first));
            fake_adapter::push_bytes(frame_of({}));
            waitForDumpData();
            saveToFile(second.data(), (uint32_t)second.size());
            raise(c.sig);
        } else {
            fake_adapter::push_bytes(frame_of(first));
            fake_adapter::push_bytes(frame_of(second));
            fake_adapter::push_bytes(frame_of({}));
            if (c.at == Moment::AckFails)
                fake_adapter::script["FT_Write"] = {FT_OK, FT_IO_ERROR};
            int acks = 0;
            fake_adapter::before_write = [&](const uint8_t *, DWORD) {
                if (++acks == 2)
                    raise(c.sig);
            };
            waitForDumpData();
        }
        exit(0);
    };
    EXPECT_EXIT(tool(), testing::KilledBySignal(c.sig), "");
    if (c.at == Moment::FirstSave) {
        // Cut back to nothing, it is an image made and never written to:
        // the clean-ups cut first, then let the image go.
        EXPECT_FALSE(std::filesystem::exists(path));
        return;
    }
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(read_bytes(path), c.at == Moment::AckGoesOut ? both : first);
}

const WindowCase kWindowCases[] = {
    {"IntAfterSave", SIGINT, Moment::AfterSave},
    {"TermAfterSave", SIGTERM, Moment::AfterSave},
    {"HupAfterSave", SIGHUP, Moment::AfterSave},
    {"PipeAfterSave", SIGPIPE, Moment::AfterSave},
    {"TermAfterTheFirstSave", SIGTERM, Moment::FirstSave},
    {"TermWhileTheAckGoesOut", SIGTERM, Moment::AckGoesOut},
    {"IntWhileTheAckFails", SIGINT, Moment::AckFails},
};

INSTANTIATE_TEST_SUITE_P(FatalSignals, SignalWindow, testing::ValuesIn(kWindowCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct SecondSignalCase {
    const char *name;
    int first, second;
};

void PrintTo(const SecondSignalCase &c, std::ostream *os)
{
    *os << c.name;
}

// What the clean-up below needs, set before the first signal.
volatile sig_atomic_t second_signal;
volatile sig_atomic_t cleanup_begun;
int cleanup_record = -1;

// A clean-up during which the second signal arrives; it notes its end. Called
// again from inside itself it has nothing more to do, as a real one would.
void cleanup_hit_by_a_second_signal(void)
{
    if (cleanup_begun)
        return;
    cleanup_begun = 1;
    kill(getpid(), second_signal);
    const char done[] = "done";
    if (write(cleanup_record, done, sizeof done - 1) < 0)
        _exit(3);
}

class SecondSignal : public testing::TestWithParam<SecondSignalCase> {};

// Another fatal signal while the first one's clean-up runs does not cut it
// short: the clean-up ends its work, and the process ends by the first signal.
TEST_P(SecondSignal, WaitsForTheFirstCleanUp)
{
    const SecondSignalCase &c = GetParam();
    kit::TempDir temp("trawler-platform");
    std::filesystem::path record = temp.path() / "cleanup";
    auto tool = [&] {
        plat_init();
        cleanup_record = open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        second_signal = c.second;
        cleanup_register(cleanup_hit_by_a_second_signal);
        raise(c.first);
        exit(0);
    };
    EXPECT_EXIT(tool(), testing::KilledBySignal(c.first), "");
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "done");
}

// The first signal is the lower-numbered one: once the clean-up is over both
// are pending, and the lower is delivered first.
const SecondSignalCase kSecondSignalCases[] = {
    {"IntThenTerm", SIGINT, SIGTERM},
    {"HupThenPipe", SIGHUP, SIGPIPE},
};

INSTANTIATE_TEST_SUITE_P(FatalSignals, SecondSignal, testing::ValuesIn(kSecondSignalCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
