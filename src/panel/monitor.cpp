// Command runner, JSON probe and the machine snapshot.
#include "panel/monitor.h"

#include <cmath>
#include <limits>

#include "text/text.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace qvk {
namespace {

// Six comma-separated values per GPU line, with no header row and no units, so field positions 0
// to 5 are fixed for gpu_entry.
const std::vector<std::string> kNvidiaSmiArgs = {
    "--query-gpu=index,name,memory.used,memory.total,utilization.gpu,temperature.gpu",
    "--format=csv,noheader,nounits",
};
// Lines with fewer fields are skipped; fields past the sixth are ignored.
constexpr std::size_t kGpuFields = 6;

// A right shift by 20 divides by 1024 * 1024, rounding down: 3,000,000 bytes gives 2 MiB.
constexpr int kMebibyteShift = 20;
// A fraction of 0.123456 becomes 1234.56, rounds to 1235, then divided by 100 gives 12.35.
constexpr double kDiskPercentScale = 10000.0;  // percent with two decimals, before rounding

// Truncates toward zero, saturating at the signed 64-bit range.
std::int64_t truncate_to_i64(double value) {
    // 2^63 is exact in a double while the 64-bit maximum is not, hence the >= test against 2^63.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
    if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// 3000 of 8000 gives 37.5, truncated to 37; callers check that whole is above zero first.
std::int64_t percent_of(double part, double whole) { return truncate_to_i64(part / whole * 100.0); }

// An optional "+" or "-", then ASCII digits only, within the signed 64-bit range; else 0.
std::int64_t gpu_integer(std::string_view field) {
    const bool negative = field.starts_with('-');
    if (negative || field.starts_with('+')) field.remove_prefix(1);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The limit for a negative value is one larger, since -(2^63) fits but +(2^63) does not.
    const auto magnitude = parse_decimal(field, negative ? kMax + 1 : kMax);
    // An empty field, a sign alone, or text such as "12.5" gives 0.
    if (!magnitude) return 0;
    if (!negative) return static_cast<std::int64_t>(*magnitude);
    // -(2^63) has no positive counterpart.
    return *magnitude > kMax ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
}

// "a, b," gives three fields, the last one empty; a line with no comma gives one field.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t comma = line.find(',');
        fields.push_back(trim_unicode_space(line.substr(0, comma)));
        if (comma == std::string_view::npos) return fields;
        line.remove_prefix(comma + 1);
    }
}

Json gpu_entry(const std::vector<std::string_view>& fields) {
    std::int64_t used = gpu_integer(fields[2]);
    std::int64_t total = gpu_integer(fields[3]);
    // A total of zero or less gives 0 rather than dividing by zero.
    std::int64_t pct = total > 0 ? percent_of(static_cast<double>(used), static_cast<double>(total)) : 0;
    return {
        {"index", std::string(fields[0])},
        {"name", std::string(fields[1])},
        {"used", used},
        {"total", total},
        {"pct", pct},
        {"util", std::to_string(gpu_integer(fields[4]))},
        {"temp", std::to_string(gpu_integer(fields[5]))},
    };
}

}  // namespace

std::string run_command(const std::string& program, const std::vector<std::string>& args) {
    platform::CommandResult result = platform::run_to_end(program, args, kCommandTimeLimit);
    // A program that failed to start, overran or overflowed yields "".
    if (!result.ran_to_end()) return "";
    // Lossy decoding comes first because trimming needs valid UTF-8.
    return std::string(trim_unicode_space(decode_utf8_lossy(result.out)));
}

std::optional<Json> fetch_json(const std::string& url) {
    std::string text = run_command("curl", {"-s", "-m", "3", url});
    // Empty output skips parsing; otherwise parse_json's own result, possibly nullopt, is
    // returned.
    if (text.empty()) return std::nullopt;
    return parse_json(text);
}

Json gpu_entries(std::string_view nvidia_smi_output) {
    Json gpus = Json::array();
    for (std::string_view line : split_lines(nvidia_smi_output)) {
        std::vector<std::string_view> fields = split_fields(line);
        if (fields.size() >= kGpuFields) gpus.push_back(gpu_entry(fields));
    }
    return gpus;
}

// With no reading, all three values stay 0.
Json memory_json(const std::optional<platform::MemoryReading>& reading) {
    std::uint64_t total_mb = 0, used_mb = 0;
    std::int64_t pct = 0;
    if (reading) {
        total_mb = reading->total_bytes >> kMebibyteShift;
        std::uint64_t available_mb = reading->available_bytes >> kMebibyteShift;
        // Clamped at 0 when available exceeds total. For example, a total of 16384 MiB with 4096
        // MiB available gives 12288 MiB used and 75 pct.
        used_mb = total_mb > available_mb ? total_mb - available_mb : 0;
        if (total_mb > 0) pct = percent_of(static_cast<double>(used_mb), static_cast<double>(total_mb));
    }
    return {{"pct", pct}, {"total_mb", total_mb}, {"used_mb", used_mb}};
}

Json disk_json(const std::optional<platform::DiskReading>& reading) {
    // No reading or a zero total gives an empty array, which also avoids dividing by zero.
    if (!reading || reading->total_bytes == 0) return Json::array();
    std::uint64_t used = reading->total_bytes > reading->free_bytes ? reading->total_bytes - reading->free_bytes : 0;
    double scaled = static_cast<double>(used) / static_cast<double>(reading->total_bytes) * kDiskPercentScale;
    // A one-element array holding the used percentage to two decimals.
    return Json::array({std::round(scaled) / 100.0});
}

Json collect_snapshot(const ModelServerStatus& status) {
    Json snapshot = Json::object();
    // nvidia-smi runs while the caller holds the status lock, for at most the command time limit.
    snapshot["gpus"] = gpu_entries(run_command("nvidia-smi", kNvidiaSmiArgs));
    snapshot["mem"] = memory_json(platform::read_memory());
    snapshot["disk"] = disk_json(platform::read_root_disk());
    snapshot["host"] = platform::host_name();
    snapshot["cores"] = platform::processor_count();
    // These six keys are always present, filled with empty arrays and strings.
    snapshot["load"] = Json::array();
    snapshot["envs"] = Json::array();
    snapshot["gpu_procs"] = Json::array();
    snapshot["lan_ip"] = "";
    snapshot["vpn_ip"] = "";
    snapshot["llama_ok"] = status.ok;
    snapshot["llama_model"] = status.model;
    snapshot["ts"] = platform::unix_seconds();
    return snapshot;
}

}  // namespace qvk
