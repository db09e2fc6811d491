#pragma once

#include <functional>
#include <string>

/** The engine's identity towards phones and the signalling service; kept across restarts. */
struct DesktopIdentity
{
    std::string desktopId;    // version-4 UUID text
    std::string desktopName;  // the computer's host name
    std::string pairingToken; // 32 lower-case hex digits
    std::string createdAt;    // UTC, "%Y-%m-%dT%H:%M:%SZ"
};

/** A new version-4 UUID: 36 lower-case characters, 8-4-4-4-12. Secure random source. */
std::string generateUUID();

/** 128 random bits as 32 lower-case hexadecimal digits. Secure random source. */
std::string generateToken();

/** The current UTC time as "%Y-%m-%dT%H:%M:%SZ". */
std::string getIsoTime();

/** Fills the buffer from the operating system's secure random source; aborts if none is available. */
void secureRandomBytes(void* buffer, size_t size);

/** The host name as the operating system reports it (at most 255 bytes). */
std::string localHostName();

namespace identity_file
{
/** Reads the identity file. Fields that are missing are generated. Returns false (with the
    parse error in errorOut) when the file exists but is not a usable identity document;
    returns false with an empty errorOut when there is no readable file. */
bool load(const std::string& path, DesktopIdentity& identity, std::string& errorOut);

/** The file's exact text: the four keys sorted, 4-space indentation, no final newline. */
std::string serialise(const DesktopIdentity& identity);

/** Replaces the file atomically: a private temporary file in the same folder, flushed to
    disk, then renamed over the old one. The result is always mode 0600. */
bool save(const std::string& path, const DesktopIdentity& identity);
} // namespace identity_file
