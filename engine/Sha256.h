#pragma once

// SHA-256 (FIPS 180-4) with its digest as 64 lower-case hexadecimal digits.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

/** A streaming SHA-256: feed the bytes with update(), read the digest once with finalHex(). */
class Sha256
{
public:
    Sha256();
    ~Sha256();

    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t length);
    /** The digest of everything fed so far. The object is spent afterwards. */
    std::string finalHex();

private:
    struct State;
    std::unique_ptr<State> state;
};

/** The digest of a byte string. */
std::string sha256Hex(std::string_view bytes);
