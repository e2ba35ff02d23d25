#pragma once
// Machine readings, each read anew on every call; nothing is cached.
#include <cstdint>
#include <optional>
#include <string>

namespace qvk::platform {

struct MemoryReading {
    std::uint64_t total_bytes = 0;      // physical memory
    std::uint64_t available_bytes = 0;  // memory available to new work without swapping
};
// Linux: the kernel's MemTotal and MemAvailable. Windows: GlobalMemoryStatusEx (ullTotalPhys,
// ullAvailPhys). nullopt when it cannot be read.
[[nodiscard]] std::optional<MemoryReading> read_memory();

struct DiskReading {
    std::uint64_t total_bytes = 0;  // size of the volume
    std::uint64_t free_bytes = 0;   // free bytes, the reserved ones included
};
// Linux: the volume holding "/" (statvfs: f_blocks and f_bfree, each x f_frsize).
// Windows: drive C: when GetLogicalDrives lists it (GetDiskFreeSpaceExW of "C:\\").
// nullopt on failure.
[[nodiscard]] std::optional<DiskReading> read_root_disk();

// Linux: COMPUTERNAME when set, else the kernel's host name. Windows: COMPUTERNAME only.
// "" when none gives a valid UTF-8 name.
std::string host_name();

// Logical processors online (Windows: GetSystemInfo).
std::uint32_t processor_count();

}  // namespace qvk::platform
