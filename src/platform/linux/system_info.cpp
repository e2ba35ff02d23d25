/*
 * Reads host facts on Linux: memory from /proc/meminfo, root filesystem size and free space from
 * statvfs, host name and online processor count. Readings that cannot be taken come back as
 * nullopt, an empty name, or one processor.
 */
#include "platform/system_info.h"

#include <fstream>
#include <sstream>

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/linux/meminfo.h"
#include "text/text.h"

namespace qvk::platform {

std::optional<MemoryReading> parse_meminfo(const std::string& text) {
    std::optional<std::uint64_t> total, available;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        std::istringstream rest(line.substr(colon + 1));
        std::uint64_t kb = 0;
        if (!(rest >> kb)) continue;
        // Values are in kB, so "MemTotal: 2048 kB" gives 2097152 bytes; lines without a colon or a
        // leading number are skipped.
        if (key == "MemTotal") total = kb * 1024;
        else if (key == "MemAvailable") available = kb * 1024;
    }
    // Both fields are required; text without a MemAvailable line yields no reading.
    if (!total || !available) return std::nullopt;
    return MemoryReading{*total, *available};
}

std::optional<MemoryReading> read_memory() {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return parse_meminfo(text.str());
}

std::optional<DiskReading> read_root_disk() {
    struct statvfs fs{};
    if (statvfs("/", &fs) != 0) return std::nullopt;
    // f_bfree counts blocks free to root as well, not only those free to ordinary users.
    return DiskReading{static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize,
                       static_cast<std::uint64_t>(fs.f_bfree) * fs.f_frsize};
}

std::string host_name() {
    // A set COMPUTERNAME variable takes precedence over the kernel's node name.
    if (auto name = get_env("COMPUTERNAME")) return *name;
    struct utsname uts{};
    if (uname(&uts) != 0) return "";
    std::string name = uts.nodename;
    return is_valid_utf8(name) ? name : "";
}

std::uint32_t processor_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // A failed query (-1) or zero is reported as one processor.
    return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

}  // namespace qvk::platform
