// The limits an operator sets for the engine (keys of the [Quorvel] section; the shell reads
// them). The defaults are what the server does when Settings.ini says nothing.
#pragma once

#include <cstdint>

// How long a started request frame may take to arrive whole, and a reply to be taken.
inline constexpr std::uint32_t kFrameTimeoutS = 60;

struct EngineLimits {
    // A statement running longer than this many seconds is stopped ("interrupted"); 0: never.
    std::uint32_t iQueryTimeoutS = 0;
    // How long a statement waits for a lock another connection holds, in milliseconds.
    std::uint32_t iBusyTimeoutMs = 5000;
    // A connection that holds an open transaction and sends nothing for this many seconds is
    // ended, so that its locks go; 0: never.
    std::uint32_t iIdleTransactionTimeoutS = 0;
    // A connection that has not authenticated within this many seconds is ended.
    std::uint32_t iAuthTimeoutS = 300;
    // Live connections at most; 0: what the descriptor limit allows (DefaultMaxConnections).
    std::uint32_t iMaxConnections = 0;
    // How long a started request frame may take to arrive whole, and a reply to be taken, in
    // seconds (not a setting; kFrameTimeoutS).
    std::uint32_t iFrameTimeoutS = kFrameTimeoutS;
};

// Descriptors kept back from connections for the server's own files (Settings.ini, logs, the
// listening socket, SQLite's journals and temporary files).
inline constexpr std::uint32_t kReservedDescriptors = 64;

// The default for iMaxConnections: the open-files limit less the reserve, halved, since each
// connection holds at least its socket and its database file; never below 16.
std::uint32_t DefaultMaxConnections();
