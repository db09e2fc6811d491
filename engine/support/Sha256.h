#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct evp_md_ctx_st; // OpenSSL's digest context

/** SHA-256 (FIPS 180-4) fed in pieces; the digest as 64 lower-case hexadecimal digits. */
class Sha256
{
public:
    Sha256();
    ~Sha256();

    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }

    /** The digest of everything fed so far; the object starts over afterwards. */
    std::string finalHex();

private:
    evp_md_ctx_st* md;
};

/** The SHA-256 of a text as 64 lower-case hexadecimal digits. */
std::string sha256Hex(std::string_view data);

/** Compares two texts in time that depends only on their lengths, not on where they differ. */
bool constantTimeEquals(std::string_view a, std::string_view b);
