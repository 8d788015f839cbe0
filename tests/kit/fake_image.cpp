/*
 * Stands in for the tool's image reads. image_open opens the real file and reports its size,
 * image_read reads it but fails with fail_errno once a read would pass the failure offset, and
 * image_close closes it. The globals set the failure and count open images and reads.
 */
#include "fake_image.h"

#include "../../src/files.h" // the tool's, not the kit's files.h

#include <cerrno>
#include <cstdio>
#include <new>

namespace fake_image {
std::string fail_path;
uint64_t fail_at = UINT64_MAX;
int fail_errno = EIO;
int open_count = 0;
int reads = 0;

// open_count is left as it is, so images still open carry their count across resets.
void reset()
{
    fail_path.clear();
    fail_at = UINT64_MAX;
    fail_errno = EIO;
    reads = 0;
}
} // namespace fake_image

struct ImageFile {
    FILE *f;
    uint64_t at;
    uint64_t fail_at;
};

ImageFile *image_open(const char *path, uint64_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return nullptr;
    if (!file_size(f, size)) {
        fclose(f);
        return nullptr;
    }
    fake_image::open_count++;
    // The failure offset is taken at open time, for the named image or for any image when
    // fail_path is empty; changing fail_at later leaves open images as they were.
    bool fails = fake_image::fail_path.empty() || fake_image::fail_path == path;
    return new ImageFile{f, 0, fails ? fake_image::fail_at : UINT64_MAX};
}

long long image_read(ImageFile *f, unsigned char *buf, size_t len)
{
    fake_image::reads++;
    // A read fails whole when its end would pass fail_at, without reading or advancing: with
    // fail_at 4096, 4096 bytes from offset 0 succeed and 4097 fail.
    if (f->at + len > f->fail_at) {
        errno = fake_image::fail_errno;
        return -1;
    }
    size_t n = fread(buf, 1, len, f->f);
    if (n < len && ferror(f->f))
        return -1;
    f->at += n;
    return (long long)n;
}

void image_close(ImageFile *f)
{
    if (!f)
        return;
    fake_image::open_count--;
    fclose(f->f);
    delete f;
}
