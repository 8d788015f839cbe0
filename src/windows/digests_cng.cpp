// The fingerprints with Windows' CNG (MD5, SHA-1) and zlib's CRC32.
// digests.cpp makes the three together from these.
#include "digests.h"

#include <windows.h>
#include <bcrypt.h>
#include <zlib.h>

#include <new>

namespace {

struct Hash {
    const wchar_t *algorithm;
    BCRYPT_ALG_HANDLE provider;
    BCRYPT_HASH_HANDLE hash;
    bool broken; // CNG refused: the fingerprint is reported as unknown
};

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

// Finishes a digest of size bytes into out; flag into *known where it was made.
void finish(Hash &h, unsigned char *out, ULONG size, unsigned flag, unsigned *known)
{
    if (!h.broken && ok(BCryptFinishHash(h.hash, out, size, 0)))
        *known |= flag;
    if (h.hash)
        BCryptDestroyHash(h.hash);
    h.hash = nullptr;
}

} // namespace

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

void digest_end(Digest *d, Digests *out)
{
    switch (d->kind) {
    case DIGEST_CRC32:
        out->crc32 = (uint32_t)d->crc;
        out->known |= DIGEST_HAS_CRC32;
        break;
    case DIGEST_MD5: finish(d->hash, out->md5, sizeof out->md5, DIGEST_HAS_MD5, &out->known); break;
    default: finish(d->hash, out->sha1, sizeof out->sha1, DIGEST_HAS_SHA1, &out->known); break;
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
