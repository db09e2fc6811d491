/*
 * Streams bytes through an OpenSSL digest context and writes the result as text. update() may be
 * called any number of times, finalHex() succeeds once; after that both throw std::logic_error.
 */
#include "Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

struct Sha256::State
{
    EVP_MD_CTX* context = nullptr;
    bool finished = false;
};

Sha256::Sha256() : state(std::make_unique<State>())
{
    state->context = EVP_MD_CTX_new();
    if (state->context == nullptr || EVP_DigestInit_ex(state->context, EVP_sha256(), nullptr) != 1)
    {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // OpenSSL accepts null.
        EVP_MD_CTX_free(state->context);
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(state->context);
}

void Sha256::update(const void* data, size_t length)
{
    if (state->finished)
        throw std::logic_error("SHA-256 digest already taken");
    // An empty view may carry a null pointer; the length test keeps it away from OpenSSL.
    if (length > 0 && EVP_DigestUpdate(state->context, data, length) != 1)
        throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::finalHex()
{
    if (state->finished)
        throw std::logic_error("SHA-256 digest already taken");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state->context, digest, &length) != 1)
        throw std::runtime_error("SHA-256 final failed");
    state->finished = true;

    static const char* const hex = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i)
    {
        // High half first: the byte 0xa7 becomes "a7", and 32 bytes give 64 digits.
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 0x0f]);
    }
    return text;
}

std::string sha256Hex(std::string_view bytes)
{
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finalHex();
}
