// Checking images already on disk: each image is read once, its CRC32, MD5
// and SHA-1 are computed side by side on threads of their own, and the image
// is judged against the loaded DATs.
#pragma once

#include "exit_status.h"

#include <cstddef>

// An image is read in buffers of VERIFY_BUFFER bytes, at most VERIFY_BUFFERS
// of them filled and waiting for the fingerprints at once: the memory stays the
// same whatever the image's size.
enum { VERIFY_BUFFER = 4 << 20, VERIFY_BUFFERS = 4 };

// How many threads compute the fingerprints besides the one that reads:
// negative (the default) for one per fingerprint, but no more than the
// machine's cores; 0 for none, the reading thread computing them itself; 1 to
// 3 for that many.
void verify_set_threads(int threads);

// Fingerprints the image at path and judges it against the loaded DATs:
// prints its size, the same CRC32, MD5 and SHA-1 lines as a dump's summary,
// and the DAT verdict; progress goes to standard error. Returns the verdict:
// good where a DAT entry verifies it, not good where none does or no DAT is
// loaded, unreadable (no fingerprints printed) where it cannot be read.
Verdict verify_image(const char *path);

// Verifies each image in turn, the DATs loaded once for all; one that cannot
// be read does not stop the others. With more than one image, a line
// ">> Image: NAME" comes before each one's lines. Returns the worst of their
// verdicts. Without a DAT, standard error says that the images were
// fingerprinted, not checked.
Verdict verify_images(const char *const *paths, size_t count);
