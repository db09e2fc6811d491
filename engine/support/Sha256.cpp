/*
 * Wraps an OpenSSL digest context that is ready for input from construction on, and compares
 * secrets without an early exit. Any OpenSSL failure aborts the process, so callers have no error
 * to check.
 */
#include "support/Sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>

namespace
{
void startDigest(EVP_MD_CTX* md)
{
    if (EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1)
        std::abort(); // no SHA-256 means no safe way to check takes or secrets
}
} // namespace

Sha256::Sha256() : md(EVP_MD_CTX_new())
{
    if (md == nullptr)
        std::abort();
    startDigest(md);
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(md);
}

void Sha256::update(const void* data, size_t size)
{
    // An empty piece leaves the digest unchanged and may come with a null pointer, so OpenSSL is
    // not called for it.
    if (size > 0 && EVP_DigestUpdate(md, data, size) != 1)
        std::abort();
}

std::string Sha256::finalHex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(md, digest, &length) != 1)
        std::abort();
    // A finalised context takes no more data until it is initialised again; this lets the object
    // be reused.
    startDigest(md);

    static const char* const hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        // High nibble first: the byte 0x3a becomes "3a".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

std::string sha256Hex(std::string_view data)
{
    Sha256 hash;
    hash.update(data);
    return hash.finalHex();
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be turned away first.
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
