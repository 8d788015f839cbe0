// The three fingerprints of a dump together, over the digests on their own
// that the platform gives (digest_new): one way to make each, whichever way
// it is asked for.
#include "digests.h"

namespace {

Digest *together[DIGEST_KINDS];

} // namespace

void digests_begin(void)
{
    for (int kind = 0; kind < DIGEST_KINDS; kind++) {
        digest_free(together[kind]);
        together[kind] = digest_new(kind);
    }
}

void digests_add(const unsigned char *data, size_t len)
{
    for (Digest *d : together)
        if (d)
            digest_add(d, data, len);
}

void digests_end(Digests *out)
{
    *out = Digests();
    for (Digest *&d : together) {
        if (d)
            digest_end(d, out);
        d = nullptr;
    }
}
