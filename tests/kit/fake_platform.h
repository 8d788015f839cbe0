// A scripted stand-in for the keyboard, the pause, sleeping and ending.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace fake_platform {

extern std::deque<int> keys; // KEY_EOF once they run out
extern std::vector<unsigned> sleeps;
extern int pauses;
// One entry per plat_discard_typeahead: the scripted keys still unread then.
// The stand-in keeps them all, as a pipe would.
extern std::vector<size_t> discards;
extern uint64_t now_ms; // the clock; sleeping moves it on
extern bool signals_held;
extern std::vector<std::string> synced; // the files plat_sync_file was given, by path
extern int stop_requested;              // what plat_stop_requested returns
extern int ended_by_stop; // the request plat_end_by_stop answered (it throws Exit{128 + it})
// The names plat_unmatched_pattern calls patterns that matched no file (as
// on Windows, where the program expands them).
extern std::set<std::string> unmatched_patterns;
extern std::deque<int> sync_errors; // what the next syncs return (then 0) // between
                                    // plat_hold_signals(1) and plat_hold_signals(0)

// Thrown by plat_exit, so a test sees the process end and its status.
struct Exit {
    int code;
};

void reset();

} // namespace fake_platform
