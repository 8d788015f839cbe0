// The fingerprints with OpenSSL's EVP digests and zlib's CRC32; the digests
// on their own (digest_new) take libdeflate's CRC32, the same function
// computed with carry-less multiplication at several times zlib's speed.
#include "digests.h"

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <new>

static uLong crc;
static EVP_MD_CTX *md5;
static EVP_MD_CTX *sha1;

void digests_begin(void)
{
    crc = crc32(0L, Z_NULL, 0);
    // The digests need no configuration file, and reading one costs memory.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    if (!md5)
        md5 = EVP_MD_CTX_new();
    if (!sha1)
        sha1 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    EVP_DigestInit_ex(sha1, EVP_sha1(), nullptr);
}

void digests_add(const unsigned char *data, size_t len)
{
    crc = crc32_z(crc, data, len);
    EVP_DigestUpdate(md5, data, len);
    EVP_DigestUpdate(sha1, data, len);
}

// Hexadecimal of a finished digest; hex has room for 2 * size + 1 characters.
static void hex_digest(EVP_MD_CTX *ctx, char *hex, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    for (unsigned int i = 0; i < n && i < size; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    hex[2 * (n < size ? n : size)] = '\0';
}

void digests_end(DigestsHex *out)
{
    snprintf(out->crc32, sizeof out->crc32, "%08lx", (unsigned long)crc);
    hex_digest(md5, out->md5, (sizeof out->md5 - 1) / 2);
    hex_digest(sha1, out->sha1, (sizeof out->sha1 - 1) / 2);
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

void digest_end(Digest *d, DigestsHex *out)
{
    switch (d->kind) {
    case DIGEST_CRC32:
        snprintf(out->crc32, sizeof out->crc32, "%08lx", (unsigned long)d->crc);
        break;
    case DIGEST_MD5: hex_digest(d->ctx, out->md5, (sizeof out->md5 - 1) / 2); break;
    default: hex_digest(d->ctx, out->sha1, (sizeof out->sha1 - 1) / 2); break;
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
