// What the engine asks of the rest of the server and tells it: the rights bits, the check of a
// user's name and password, and the report of live connections. The accounts and the window's
// connection list include this alone; what drives the engine is in server_context.h.
#pragma once

#include <cstdint>

// Rights bits, kept per user in Settings.ini and per connection in ConnectionContext.
inline constexpr std::int32_t RIGHT_READ = 1;
inline constexpr std::int32_t RIGHT_WRITE = 2;
inline constexpr std::int32_t RIGHT_CREATE = 4;

// The SQLite open flags (read-only 1, read-write 2, create 4) that rights R allow for requested
// flags F: other bits cleared; without write no read-write (read-only instead when R has read);
// without create no create.
std::int32_t RightsToOpenFlags(std::int32_t iRights, std::int32_t iRequested);

// Checks an user name and password digest. One instance serves every handler thread at once,
// so Authenticate must be safe to call concurrently (also while the operator edits users).
class CAuthInterface {
public:
    virtual ~CAuthInterface() = default;
    // Both texts as they arrived (UTF-8; either may be null, and null never matches).
    // The matching user's rights bits, or 0 when refused.
    virtual std::int32_t Authenticate(const char* strUser, const char* strDigest) = 0;
};

// Told of live connections: by the listener (added), by handlers and kill operations (removed).
// Called outside every lock of the engine, from any of those threads (see connection_registry.h
// for the order of the reports).
class CConnsInterface {
public:
    virtual ~CConnsInterface() = default;
    virtual void OnConnectionAdded(std::int32_t iSocket) = 0;
    virtual void OnConnectionRemoved(std::int32_t iSocket) = 0;
    // Instead of OnConnectionAdded for a connection from the TLS port; an observer that does not
    // tell them apart sees an addition like any other.
    virtual void OnTlsConnectionAdded(std::int32_t iSocket) { OnConnectionAdded(iSocket); }
};
