// The fingerprints with Windows' CNG (MD5, SHA-1) and zlib's CRC32.
#include "digests.h"

#include <windows.h>
#include <bcrypt.h>
#include <zlib.h>

#include <cstdio>
#include <new>

namespace {

struct Hash {
    const wchar_t *algorithm;
    BCRYPT_ALG_HANDLE provider;
    BCRYPT_HASH_HANDLE hash;
    bool broken; // CNG refused: the fingerprint is reported as unknown
};

uLong crc;
Hash md5 = {BCRYPT_MD5_ALGORITHM, nullptr, nullptr, false};
Hash sha1 = {BCRYPT_SHA1_ALGORITHM, nullptr, nullptr, false};

bool ok(NTSTATUS st)
{
    return st >= 0;
}

void start(Hash &h)
{
    if (h.hash) {
        BCryptDestroyHash(h.hash);
        h.hash = nullptr;
    }
    h.broken = false;
    if (!h.provider && !ok(BCryptOpenAlgorithmProvider(&h.provider, h.algorithm, nullptr, 0)))
        h.provider = nullptr;
    // The hash object's memory is left to CNG.
    if (!h.provider || !ok(BCryptCreateHash(h.provider, &h.hash, nullptr, 0, nullptr, 0, 0))) {
        h.hash = nullptr;
        h.broken = true;
    }
}

// CNG takes 32-bit lengths.
void add(Hash &h, const unsigned char *data, size_t len)
{
    for (size_t at = 0; at < len && !h.broken;) {
        ULONG piece = len - at > 0x40000000u ? 0x40000000u : (ULONG)(len - at);
        if (!ok(BCryptHashData(h.hash, const_cast<PUCHAR>(data + at), piece, 0)))
            h.broken = true;
        at += piece;
    }
}

void finish(Hash &h, char *hex, ULONG size)
{
    unsigned char digest[20];
    if (h.broken || size > sizeof digest || !ok(BCryptFinishHash(h.hash, digest, size, 0))) {
        snprintf(hex, 2 * size + 1, "%s", "unknown");
    } else {
        for (ULONG i = 0; i < size; i++)
            snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    if (h.hash)
        BCryptDestroyHash(h.hash);
    h.hash = nullptr;
}

} // namespace

void digests_begin(void)
{
    crc = crc32(0L, Z_NULL, 0);
    start(md5);
    start(sha1);
}

void digests_add(const unsigned char *data, size_t len)
{
    crc = crc32_z(crc, data, len);
    add(md5, data, len);
    add(sha1, data, len);
}

void digests_end(DigestsHex *out)
{
    snprintf(out->crc32, sizeof out->crc32, "%08lx", (unsigned long)crc);
    finish(md5, out->md5, 16);
    finish(sha1, out->sha1, 20);
}

// Each digest on its own has its own provider handle as well as its own hash
// object, so that nothing is shared between the threads that use them.
struct Digest {
    int kind;
    uLong crc;
    Hash hash;
};

Digest *digest_new(int kind)
{
    Digest *d = new (std::nothrow) Digest{kind, crc32(0L, Z_NULL, 0), {}};
    if (!d || kind == DIGEST_CRC32)
        return d;
    d->hash = {kind == DIGEST_MD5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA1_ALGORITHM, nullptr, nullptr,
               false};
    start(d->hash);
    return d;
}

void digest_add(Digest *d, const unsigned char *data, size_t len)
{
    if (d->kind == DIGEST_CRC32)
        d->crc = crc32_z(d->crc, data, len);
    else
        add(d->hash, data, len);
}

void digest_end(Digest *d, DigestsHex *out)
{
    switch (d->kind) {
    case DIGEST_CRC32:
        snprintf(out->crc32, sizeof out->crc32, "%08lx", (unsigned long)d->crc);
        break;
    case DIGEST_MD5: finish(d->hash, out->md5, 16); break;
    default: finish(d->hash, out->sha1, 20); break;
    }
    digest_free(d);
}

void digest_free(Digest *d)
{
    if (!d)
        return;
    if (d->hash.hash)
        BCryptDestroyHash(d->hash.hash);
    if (d->hash.provider)
        BCryptCloseAlgorithmProvider(d->hash.provider, 0);
    delete d;
}
