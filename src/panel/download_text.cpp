/*
 * Turns byte counts and remaining seconds into the short texts the download status shows; neither
 * function keeps any state.
 */
#include "panel/download_text.h"

#include <cstdio>

namespace qvk {

std::string human_size(std::uint64_t bytes) {
    constexpr std::uint64_t kStep = 1024;
    constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
    if (bytes < kStep) return std::to_string(bytes) + " B";
    // The value starts in KB and is divided by 1024 until it is below 1024 or reaches TB, so 1536
    // gives "1.5 KB" and 2^50 bytes gives "1024.0 TB".
    double value = static_cast<double>(bytes) / kStep;
    std::size_t unit = 0;
    while (value >= kStep && unit + 1 < std::size(kUnits)) {
        value /= kStep;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string eta_text(std::uint64_t seconds) {
    constexpr std::uint64_t kMinute = 60;
    constexpr std::uint64_t kHour = 3600;
    if (seconds == 0) return "—";
    if (seconds < kMinute) return std::to_string(seconds) + "秒";
    if (seconds < kHour) return std::to_string(seconds / kMinute) + "分" + std::to_string(seconds % kMinute) + "秒";
    // Past an hour the seconds are dropped: 3725 gives "1小时2分".
    return std::to_string(seconds / kHour) + "小时" + std::to_string(seconds % kHour / kMinute) + "分";
}

}  // namespace qvk
