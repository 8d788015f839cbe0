// A stand-in for the image reads of files.h: reads the real file, and fails
// with a chosen error once a read reaches a chosen offset, as a disc or a disk
// with a bad spot does. Linked in place of the real reads by naming
// fake_image.cpp among a test program's own sources.
#pragma once

#include <cstdint>
#include <string>

namespace fake_image {

extern std::string fail_path; // the image that fails (empty: every image)
extern uint64_t fail_at;      // its first offset that cannot be read (UINT64_MAX: none)
extern int fail_errno;        // the error a failed read gives
extern int open_count;        // images open now
extern int reads;             // image_read calls so far

void reset();

} // namespace fake_image
