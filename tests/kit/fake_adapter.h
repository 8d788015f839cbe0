// A scripted stand-in for the adapter library: records every call with its
// arguments and plays back statuses, data, short reads, short writes and
// failures.
#pragma once

#include "adapter.h"
#include "adapter_list.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake_adapter {

struct Call {
    std::string op;
    std::vector<uint32_t> args;
    bool operator==(const Call &) const = default;
};

// What the link holds for the tool to read, in arrival order: bytes, and
// between them the end of a read (a timeout) or a failing read.
struct Step {
    enum Kind { Bytes, Timeout, Failure } kind = Bytes;
    std::vector<uint8_t> bytes;
    FT_STATUS status = FT_OK; // for Failure
};

inline Step bytes_step(std::vector<uint8_t> bytes)
{
    return {Step::Bytes, std::move(bytes), FT_OK};
}
inline Step timeout_step()
{
    return {Step::Timeout, {}, FT_OK};
}
inline Step failure_step(FT_STATUS status)
{
    return {Step::Failure, {}, status};
}

extern std::vector<Call> calls;
extern std::deque<Step> link;                 // an empty link times a read out
extern std::vector<uint8_t> written;          // every byte FT_Write sent
extern std::map<std::string, FT_STATUS> fail; // an operation that returns this status
// Statuses for the next calls of an operation, one per call, before `fail`.
extern std::map<std::string, std::deque<FT_STATUS>> script;
extern std::string opened_serial; // what FT_OpenEx was asked for
// The adapters adapter_list reports (none after reset()), or -1 for a list
// that cannot be had; how many times it was asked.
extern std::vector<AdapterInfo> attached;
extern bool list_fails;
extern int lists;
// What adapter_usb_path gives for the open handle; empty: not known.
extern std::string usb_path;
// The ports adapter_explain_refusal was asked about, in order.
extern std::vector<std::string> explained;
// An AdapterInfo with these fields.
AdapterInfo adapter_info(const char *port, const char *usb_path, bool held = false,
                         const char *holder = "", const char *com = "", bool refused = false);
// Short writes: for the next writes that succeed, one per call, how many
// bytes go out (at most what was asked); the status stays FT_OK, as when
// the write timeout runs out. Bytes that did not go out reach no one.
extern std::deque<DWORD> short_writes;
// Called after each FT_Write with the bytes it sent (the remote unit's side).
extern std::function<void(const std::vector<uint8_t> &)> on_write;
// Called at the start of every FT_Write, before its status is decided, with
// the bytes the tool is about to send (a write that then fails included).
extern std::function<void(const uint8_t *data, DWORD count)> before_write;
// Called at the end of every FT_Read with what it hands back.
extern std::function<void(const uint8_t *data, DWORD got, FT_STATUS status)> on_read;

// Reads in a row that timed out (came back short) before the stand-in gives
// up: then every read fails and runaway is set (reset() leaves it set). A
// tool that keeps reading a link that times out is stuck in a loop; this
// ends it at once instead of at the test's timeout, with a file that grew
// all the while.
enum { MAX_SHORT_READS = 100 };
extern bool runaway;
// A clock that a read coming back short moves on by the read timeout last
// set, as a real read waits that long; none when null. The platform
// stand-in points it at its own clock; reset() leaves it.
extern uint64_t *clock_ms;

void reset();
void push_bytes(const std::vector<uint8_t> &bytes);
void push_timeout();
void push_failure(FT_STATUS status);
std::vector<std::string> ops();
// The handle FT_OpenEx hands out.
FT_HANDLE handle();

} // namespace fake_adapter
