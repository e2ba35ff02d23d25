/*
 * Reads physical memory, the size and free space of drive C:, the host name from COMPUTERNAME and
 * the processor count. A reading that fails comes back as nullopt or empty.
 */
#include "platform/system_info.h"

#include <windows.h>

#include "platform/env.h"

namespace qvk::platform {
namespace {

constexpr DWORD kDriveC = 1u << 2;  // bit 0 is A:

}  // namespace

std::optional<MemoryReading> read_memory() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return MemoryReading{status.ullTotalPhys, status.ullAvailPhys};
}

std::optional<DiskReading> read_root_disk() {
    // The drive mask is checked first, so a machine without C: gives nullopt without querying it.
    if ((GetLogicalDrives() & kDriveC) == 0) return std::nullopt;
    ULARGE_INTEGER available{}, total{}, free{};
    if (!GetDiskFreeSpaceExW(L"C:\\", &available, &total, &free)) return std::nullopt;
    // free is the disk's total free space, not the share available to this caller.
    return DiskReading{total.QuadPart, free.QuadPart};
}

std::string host_name() { return get_env("COMPUTERNAME").value_or(""); }

std::uint32_t processor_count() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // A reported count of 0 becomes 1.
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

}  // namespace qvk::platform
