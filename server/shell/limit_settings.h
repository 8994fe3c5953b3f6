// The [Quorvel] keys that bound what connections may take: read once at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "engine_limits.h"

struct LimitSettings {
    EngineLimits limits;
    // The heap ceiling for SQLite in bytes (0: none): MemoryLimit in MiB, or the machine's
    // default when the key is absent.
    std::int64_t iMemoryLimitBytes = 0;
};

// Reads MemoryLimit, QueryTimeout, MaxConnections, AuthTimeout, BusyTimeout and
// IdleTransactionTimeout from the file at strPath; an absent key keeps its default.
LimitSettings ReadLimitSettings(const std::string& strPath);

// A few descriptors held from start-up to shutdown, so that the shutdown save of Settings.ini
// can open its files even when peers have taken every other descriptor: Release just before.
class CDescriptorReserve {
public:
    CDescriptorReserve();
    ~CDescriptorReserve();
    CDescriptorReserve(const CDescriptorReserve&) = delete;
    CDescriptorReserve& operator=(const CDescriptorReserve&) = delete;
    void Release();

private:
    int m_aFds[4] = {-1, -1, -1, -1};
};
