/*
 * Derives a connection count from the process's open-files limit: 1024 gives (1024 - 64) / 2 =
 * 480.
 */
#include "engine_limits.h"

#include <unistd.h>

std::uint32_t DefaultMaxConnections() {
    const long iOpen = ::sysconf(_SC_OPEN_MAX);
    // sysconf gives -1 for no limit or an error.
    if (iOpen <= 0) return 1024;
    const long iFree = iOpen > static_cast<long>(kReservedDescriptors) ? iOpen - static_cast<long>(kReservedDescriptors) : 0;
    const long iMax = iFree / 2;
    return iMax < 16 ? 16u : iMax > 1'000'000 ? 1'000'000u : static_cast<std::uint32_t>(iMax);
}
