/*
 * Stands in for the FTDI D2XX calls and the adapter-listing helpers, all of which read and write
 * one set of namespace-level globals that a test fills before it runs the code under test. Each
 * FT_ call goes through record, which logs it in calls and picks its status from script, then from
 * fail, then FT_OK. Reads play back the link queue of byte, timeout and failure steps. Writes
 * append to written and can be shortened by short_writes or watched by hooks. reset clears this
 * state between tests.
 */
#include "fake_adapter.h"

#include <algorithm>
#include <cstdio>

namespace fake_adapter {

std::vector<Call> calls;
std::deque<Step> link;
std::vector<uint8_t> written;
std::map<std::string, FT_STATUS> fail;
std::map<std::string, std::deque<FT_STATUS>> script;
std::string opened_serial;
std::deque<DWORD> short_writes;
std::function<void(const std::vector<uint8_t> &)> on_write;
std::function<void(const uint8_t *, DWORD)> before_write;
std::function<void(const uint8_t *, DWORD, FT_STATUS)> on_read;
bool runaway;
std::vector<AdapterInfo> attached;
bool list_fails;
int lists;
std::string usb_path;
std::vector<std::string> explained;
// When set, a short read adds the read timeout to the value it points at, so time advances without
// waiting.
uint64_t *clock_ms;

// The last read timeout FT_SetTimeouts accepted, in ms.
static DWORD read_timeout_ms;

// Consecutive reads that returned less than they asked for; any full read resets it.
static int short_reads;

static int the_device;

// The address of a static gives a unique non-null handle, which ftdi_port_path and
// adapter_usb_path compare against.
FT_HANDLE handle()
{
    return &the_device;
}

void reset()
{
    calls.clear();
    link.clear();
    written.clear();
    fail.clear();
    script.clear();
    opened_serial.clear();
    attached.clear();
    list_fails = false;
    lists = 0;
    usb_path.clear();
    explained.clear();
    short_writes.clear();
    on_write = nullptr;
    before_write = nullptr;
    on_read = nullptr;
    short_reads = 0;
    read_timeout_ms = 0;
}

void push_bytes(const std::vector<uint8_t> &bytes)
{
    // An empty byte step would never be used up as data, so it is not queued.
    if (!bytes.empty())
        link.push_back(bytes_step(bytes));
}

void push_timeout()
{
    link.push_back(timeout_step());
}

void push_failure(FT_STATUS status)
{
    link.push_back(failure_step(status));
}

std::vector<std::string> ops()
{
    std::vector<std::string> names;
    for (const Call &c : calls)
        names.push_back(c.op);
    return names;
}

AdapterInfo adapter_info(const char *port, const char *path, bool held, const char *holder,
                         const char *com, bool refused)
{
    AdapterInfo a{};
    snprintf(a.port, sizeof a.port, "%s", port);
    snprintf(a.usb_path, sizeof a.usb_path, "%s", path);
    snprintf(a.com, sizeof a.com, "%s", com);
    a.held = held;
    snprintf(a.holder, sizeof a.holder, "%s", holder);
    a.refused = refused;
    return a;
}

static FT_STATUS record(const std::string &op, std::vector<uint32_t> args)
{
    // Each call is logged before its status is chosen, failed ones included.
    calls.push_back({op, std::move(args)});
    auto scripted = script.find(op);
    // Scripted statuses are used once each, in order, and come first; once a script runs out, the
    // fixed status in fail, if any, applies to every later call.
    if (scripted != script.end() && !scripted->second.empty()) {
        FT_STATUS s = scripted->second.front();
        scripted->second.pop_front();
        return s;
    }
    auto it = fail.find(op);
    return it == fail.end() ? FT_OK : it->second;
}

} // namespace fake_adapter

using namespace fake_adapter;

FT_STATUS FT_OpenEx(void *pArg, DWORD Flags, FT_HANDLE *pHandle)
{
    // pArg is taken as a serial number string and kept for the test to check.
    opened_serial = (const char *)pArg;
    FT_STATUS s = record("FT_OpenEx", {Flags});
    *pHandle = s == FT_OK ? handle() : nullptr;
    return s;
}

FT_STATUS FT_ResetDevice(FT_HANDLE)
{
    return record("FT_ResetDevice", {});
}

FT_STATUS FT_SetTimeouts(FT_HANDLE, DWORD ReadTimeout, DWORD WriteTimeout)
{
    FT_STATUS s = record("FT_SetTimeouts", {ReadTimeout, WriteTimeout});
    if (s == FT_OK)
        read_timeout_ms = ReadTimeout;
    return s;
}

FT_STATUS FT_Purge(FT_HANDLE, DWORD Mask)
{
    FT_STATUS s = record("FT_Purge", {Mask});
    // Only byte steps at the front are dropped; a timeout or failure step ahead of later bytes
    // stops the purge there.
    if (s == FT_OK && (Mask & FT_PURGE_RX)) // what has arrived is gone
        while (!link.empty() && link.front().kind == Step::Bytes)
            link.pop_front();
    return s;
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE, DWORD InTransferSize, DWORD OutTransferSize)
{
    return record("FT_SetUSBParameters", {InTransferSize, OutTransferSize});
}

static FT_STATUS play_read(void *lpBuffer, DWORD BytesToRead, DWORD *lpBytesReturned);

FT_STATUS FT_Read(FT_HANDLE, void *lpBuffer, DWORD BytesToRead, DWORD *lpBytesReturned)
{
    FT_STATUS s = play_read(lpBuffer, BytesToRead, lpBytesReturned);
    // The hook sees the bytes returned and the status, failures included.
    if (on_read)
        on_read((const uint8_t *)lpBuffer, *lpBytesReturned, s);
    return s;
}

static FT_STATUS play_read(void *lpBuffer, DWORD BytesToRead, DWORD *lpBytesReturned)
{
    FT_STATUS s = record("FT_Read", {BytesToRead});
    *lpBytesReturned = 0;
    if (s != FT_OK)
        return s;
    auto *out = (uint8_t *)lpBuffer;
    DWORD got = 0;
    // One read may drain several byte steps, and a step taken in part keeps its remaining bytes
    // for the next read.
    while (got < BytesToRead && !link.empty()) {
        Step &step = link.front();
        // A timeout step is used up and ends this read short, like a read that timed out.
        if (step.kind == Step::Timeout) {
            link.pop_front();
            break;
        }
        if (step.kind == Step::Failure) {
            FT_STATUS failed = step.status;
            link.pop_front();
            *lpBytesReturned = got;
            return failed;
        }
        size_t n = std::min<size_t>(BytesToRead - got, step.bytes.size());
        std::copy_n(step.bytes.begin(), n, out + got);
        step.bytes.erase(step.bytes.begin(), step.bytes.begin() + (long)n);
        got += (DWORD)n;
        if (step.bytes.empty())
            link.pop_front();
    }
    *lpBytesReturned = got;
    if (got < BytesToRead && clock_ms)
        *clock_ms += read_timeout_ms;
    // Once the bytes run out every read is short, so after MAX_SHORT_READS plus one such reads in
    // a row runaway is set and the read fails, which ends a read loop that would never get data.
    short_reads = got < BytesToRead ? short_reads + 1 : 0;
    if (short_reads > MAX_SHORT_READS) {
        runaway = true;
        return FT_IO_ERROR;
    }
    return FT_OK;
}

FT_STATUS FT_Write(FT_HANDLE, void *lpBuffer, DWORD BytesToWrite, DWORD *lpBytesWritten)
{
    // before_write sees the whole buffer before the call is logged or shortened.
    if (before_write)
        before_write((const uint8_t *)lpBuffer, BytesToWrite);
    FT_STATUS s = record("FT_Write", {BytesToWrite});
    *lpBytesWritten = 0;
    if (s != FT_OK)
        return s;
    DWORD put = BytesToWrite;
    if (!short_writes.empty()) {
        // Each queued short-write entry caps one write; later writes go through in full.
        put = std::min(put, short_writes.front());
        short_writes.pop_front();
    }
    auto *in = (const uint8_t *)lpBuffer;
    std::vector<uint8_t> sent(in, in + put);
    written.insert(written.end(), sent.begin(), sent.end());
    *lpBytesWritten = put;
    if (on_write && put > 0) {
        // The hook is moved out so that it may install a replacement, and the old one is put back
        // only if it did not.
        auto hook = std::move(on_write); // it may put another in its place
        hook(sent);
        if (!on_write)
            on_write = std::move(hook);
    }
    return FT_OK;
}

const char *ftdi_port_path(FT_HANDLE h)
{
    return h == handle() ? "/dev/ttyFAKE0" : nullptr;
}

int adapter_list(const char *, AdapterInfo *list, int max)
{
    lists++;
    if (list_fails)
        return -1;
    // Copies at most max entries but returns how many are attached, so a caller can tell the list
    // was cut short.
    for (size_t i = 0; i < attached.size() && (int)i < max; i++)
        list[i] = attached[i];
    return (int)attached.size();
}

void adapter_explain_refusal(const char *port)
{
    explained.push_back(port);
}

const char *adapter_usb_path(FT_HANDLE h)
{
    return h == handle() && !usb_path.empty() ? usb_path.c_str() : nullptr;
}

FT_STATUS FT_Close(FT_HANDLE)
{
    return record("FT_Close", {});
}
