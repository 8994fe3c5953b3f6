#include "limit_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <limits>

#include "heap_ceiling.h"
#include "settings_file.h"

namespace {

// Stands for "the key is absent": no value of the reader gives it but the largest, which as a
// memory limit in MiB means the same as none at all.
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

}  // namespace

LimitSettings ReadLimitSettings(const std::string& strPath) {
    LimitSettings s;
    EngineLimits& l = s.limits;
    // One load for all six keys (a file that cannot be read leaves every default).
    CSettingsFile file;
    (void)file.Load(strPath);
    auto read = [&](std::string_view strKey, std::uint32_t uDefault) {
        return SettingsUInt(file, kQuorvelSection, strKey, uDefault);
    };
    l.iQueryTimeoutS = read("QueryTimeout", l.iQueryTimeoutS);
    l.iMaxConnections = read("MaxConnections", l.iMaxConnections);
    l.iAuthTimeoutS = read("AuthTimeout", l.iAuthTimeoutS);
    l.iBusyTimeoutMs = read("BusyTimeout", l.iBusyTimeoutMs);
    l.iIdleTransactionTimeoutS = read("IdleTransactionTimeout", l.iIdleTransactionTimeoutS);
    const std::uint32_t uMiB = read("MemoryLimit", kAbsent);
    if (uMiB == kAbsent)
        s.iMemoryLimitBytes = DefaultHeapCeiling();
    else
        s.iMemoryLimitBytes = static_cast<std::int64_t>(uMiB) * 1024 * 1024;
    return s;
}

CDescriptorReserve::CDescriptorReserve() {
    for (int& fd : m_aFds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

CDescriptorReserve::~CDescriptorReserve() { Release(); }

void CDescriptorReserve::Release() {
    for (int& fd : m_aFds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}
