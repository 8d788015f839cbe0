// The fingerprints with OpenSSL's EVP digests and libdeflate's CRC32, zlib's
// function computed with carry-less multiplication at several times its
// speed. digests.cpp makes the three together from these.
#include "digests.h"

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <new>

// Finishes a digest of size bytes into out; flag into *known where it was made.
static void finish(EVP_MD_CTX *ctx, unsigned char *out, unsigned size, unsigned flag,
                   unsigned *known)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(ctx, digest, &n) && n == size) {
        memcpy(out, digest, size);
        *known |= flag;
    }
}

struct Digest {
    int kind;
    uint32_t crc;
    EVP_MD_CTX *ctx; // MD5 or SHA-1
};

Digest *digest_new(int kind)
{
    Digest *d = new (std::nothrow) Digest{kind, 0, nullptr};
    if (!d || kind == DIGEST_CRC32)
        return d;
    // The digests need no configuration file, and reading one costs memory.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    d->ctx = EVP_MD_CTX_new();
    if (!d->ctx ||
        !EVP_DigestInit_ex(d->ctx, kind == DIGEST_MD5 ? EVP_md5() : EVP_sha1(), nullptr)) {
        digest_free(d);
        return nullptr;
    }
    return d;
}

void digest_add(Digest *d, const unsigned char *data, size_t len)
{
    if (d->kind == DIGEST_CRC32)
        d->crc = libdeflate_crc32(d->crc, data, len);
    else
        EVP_DigestUpdate(d->ctx, data, len);
}

void digest_end(Digest *d, Digests *out)
{
    switch (d->kind) {
    case DIGEST_CRC32:
        out->crc32 = d->crc;
        out->known |= DIGEST_HAS_CRC32;
        break;
    case DIGEST_MD5: finish(d->ctx, out->md5, sizeof out->md5, DIGEST_HAS_MD5, &out->known); break;
    default: finish(d->ctx, out->sha1, sizeof out->sha1, DIGEST_HAS_SHA1, &out->known); break;
    }
    digest_free(d);
}

void digest_free(Digest *d)
{
    if (!d)
        return;
    EVP_MD_CTX_free(d->ctx);
    delete d;
}
