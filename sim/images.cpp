// The images a dump serves: a file, bytes in memory, or the sample image
// computed from a seed.
#include "remote_sim.h"
#include "detail.h"

#include <algorithm>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace remote_sim {
namespace {

std::uint64_t splitmix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Each word depends only on the seed and its index, so any range of the image can be produced
// without the bytes before it.
std::uint64_t sample_word(std::uint64_t seed, std::uint64_t index)
{
    return splitmix64(index ^ (seed * 0xD1B54A32D192ED03ull));
}

void store_le64(std::uint8_t *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

using detail::throw_errno;

FileImage::FileImage(const std::string &path)
{
    // The size is taken once, at open; errno is saved across close so that the exception reports
    // fstat's error.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw_errno("cannot open image " + path);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        int e = errno;
        ::close(fd_);
        errno = e;
        throw_errno("cannot stat image " + path);
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

FileImage::~FileImage()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// pread reads at an absolute offset without moving the file position. Short reads and EINTR are
// retried, and reaching end of file before n bytes are read is reported as EIO.
void FileImage::read(std::uint64_t offset, std::uint8_t *dst, std::size_t n)
{
    while (n > 0) {
        ssize_t r = ::pread(fd_, dst, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            throw_errno("cannot read image");
        if (r == 0)
            throw std::system_error(EIO, std::generic_category(), "image file shrank while served");
        dst += r;
        offset += static_cast<std::uint64_t>(r);
        n -= static_cast<std::size_t>(r);
    }
}

// Copies without checking bounds, so offset + n must lie within bytes_.
void MemoryImage::read(std::uint64_t offset, std::uint8_t *dst, std::size_t n)
{
    std::memcpy(dst, bytes_.data() + offset, n);
}

void SampleImage::read(std::uint64_t offset, std::uint8_t *dst, std::size_t n)
{
    fill_sample(seed_, offset, dst, n);
}

// Byte k of the image is byte k % 8 of little-endian word k / 8. For offset 13 and n 10, skip is
// 5, so bytes 5 to 7 of word 1 come first. No whole word fits after that, and the first 7 bytes of
// word 2 finish it.
void fill_sample(std::uint64_t seed, std::uint64_t offset, std::uint8_t *dst, std::size_t n)
{
    std::uint64_t word = offset / 8;
    std::size_t skip = static_cast<std::size_t>(offset % 8);
    std::uint8_t tmp[8];
    if (skip != 0 && n > 0) { // the part of the first word that is wanted
        store_le64(tmp, sample_word(seed, word++));
        std::size_t take = std::min(n, 8 - skip);
        std::memcpy(dst, tmp + skip, take);
        dst += take;
        n -= take;
    }
    for (; n >= 8; n -= 8, dst += 8)
        store_le64(dst, sample_word(seed, word++));
    if (n > 0) {
        store_le64(tmp, sample_word(seed, word));
        std::memcpy(dst, tmp, n);
    }
}

void write_sample_image(const std::string &path, std::uint64_t size, std::uint64_t seed)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_errno("cannot create " + path);
    // The image is filled and written 1 MiB at a time, and the inner loop goes on after short
    // writes and EINTR.
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
        fill_sample(seed, at, chunk.data(), n);
        for (std::size_t done = 0; done < n;) {
            ssize_t w = ::write(fd, chunk.data() + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                int e = errno;
                ::close(fd);
                errno = e;
                throw_errno("cannot write " + path);
            }
            done += static_cast<std::size_t>(w);
        }
        at += n;
    }
    // close is checked because a write error can be reported only there.
    if (::close(fd) != 0)
        throw_errno("cannot write " + path);
}

} // namespace remote_sim
