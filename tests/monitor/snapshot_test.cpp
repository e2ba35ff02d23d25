// The machine snapshot: nvidia-smi lines, memory and disk arithmetic, the thirteen keys.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/print_case.h"
#include "support/scoped_env.h"
#include "panel/monitor.h"
#include "platform/clock.h"
#include "platform/linux/meminfo.h"
#include "support/temp_dir.h"

namespace qvk {
namespace {

using test::PrintTo;
using test::ScopedEnv;

// Checks the pieces collect_snapshot builds from, then the whole snapshot. gpu_entries turns
// nvidia-smi CSV lines into GPU objects, and memory_json and disk_json turn platform readings into
// mebibytes and percents. parse_meminfo reads the kernel's memory table. The Snapshot fixture
// fixes the clock and puts the nvidia-smi under test::kFakeBin first on PATH, with a fixture file
// to print and a file to record its arguments. It also sets the host name, so every key is known
// except the live memory and disk readings.
constexpr std::uint64_t kGiB = 1ull << 30;

// One nvidia-smi output and the JSON array gpu_entries must dump for it.
struct GpuCase {
    const char* name;
    const char* output;
    const char* expected;
};

class GpuEntries : public ::testing::TestWithParam<GpuCase> {};

TEST_P(GpuEntries, LinesBecomeEntries) { EXPECT_EQ(dump_json(gpu_entries(GetParam().output)), GetParam().expected); }

// A line needs at least six comma-separated fields: index, name, used, total, util and temp, each
// trimmed. index and name stay text; used and total become integers; util and temp become integers
// written back as text, so +7 gives 7 and 007 gives 7. A field that is not a whole signed 64-bit
// number counts as 0. pct is used times 100 over total, rounded down: 1024 of 24564 gives 4. A
// zero total gives 0, and an overflowing product stops at the maximum. Shorter lines are skipped,
// and the rest keep their order.
INSTANTIATE_TEST_SUITE_P(
    NvidiaSmiOutput, GpuEntries,
    ::testing::Values(
        GpuCase{"six_fields", "0, NVIDIA GeForce RTX 4090, 1024, 24564, 7, 45",
                R"([{"index":"0","name":"NVIDIA GeForce RTX 4090","pct":4,"temp":"45","total":24564,"used":1024,"util":"7"}])"},
        GpuCase{"blanks_and_unicode_space_trimmed", "  0 ,\xE3\x80\x80" "Card\xC2\xA0,  1024,24564 ,7\t, 45",
                R"([{"index":"0","name":"Card","pct":4,"temp":"45","total":24564,"used":1024,"util":"7"}])"},
        GpuCase{"full_memory", "0, A, 24564, 24564, 0, 30",
                R"([{"index":"0","name":"A","pct":100,"temp":"30","total":24564,"used":24564,"util":"0"}])"},
        GpuCase{"zero_total_gives_zero_pct", "0, A, 3, 0, 1, 2",
                R"([{"index":"0","name":"A","pct":0,"temp":"2","total":0,"used":3,"util":"1"}])"},
        GpuCase{"not_available_mark_counts_as_zero", "0, A, 1, 2, [N/A], [N/A]",
                R"([{"index":"0","name":"A","pct":50,"temp":"0","total":2,"used":1,"util":"0"}])"},
        GpuCase{"plus_sign_dropped_minus_kept", "0, A, +10, +20, +7, -5",
                R"([{"index":"0","name":"A","pct":50,"temp":"-5","total":20,"used":10,"util":"7"}])"},
        GpuCase{"not_integers_count_as_zero", "0, A, 1.5, 2 MiB, +, +-3",
                R"([{"index":"0","name":"A","pct":0,"temp":"0","total":0,"used":0,"util":"0"}])"},
        GpuCase{"signed_64_bit_range", "0, A, 9223372036854775807, 9223372036854775808, -9223372036854775808, 007",
                R"([{"index":"0","name":"A","pct":0,"temp":"7","total":0,"used":9223372036854775807,"util":"-9223372036854775808"}])"},
        GpuCase{"huge_quotient_saturates", "0, A, 9223372036854775807, 1, 0, 0",
                R"([{"index":"0","name":"A","pct":9223372036854775807,"temp":"0","total":1,"used":9223372036854775807,"util":"0"}])"},
        GpuCase{"five_fields_skipped", "0, A, 1, 2, 3", "[]"},
        GpuCase{"seven_fields_use_first_six", "0, A, 1, 2, 3, 4, extra",
                R"([{"index":"0","name":"A","pct":50,"temp":"4","total":2,"used":1,"util":"3"}])"},
        GpuCase{"comma_in_name_splits_it", "0, Card, Ti, 1, 2, 3",
                R"([{"index":"0","name":"Card","pct":0,"temp":"3","total":1,"used":0,"util":"2"}])"},
        GpuCase{"two_gpus_in_line_order_crlf", "1, B, 2, 4, 5, 6\r\n\r\nNo devices were found\r\n0, A, 1, 2, 3, 4\r\n",
                R"([{"index":"1","name":"B","pct":50,"temp":"6","total":4,"used":2,"util":"5"},)"
                R"({"index":"0","name":"A","pct":50,"temp":"4","total":2,"used":1,"util":"3"}])"},
        GpuCase{"empty_output", "", "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

// One memory reading, or none, and the object memory_json must dump for it.
struct MemoryCase {
    const char* name;
    std::optional<platform::MemoryReading> reading;
    const char* expected;
};

class Memory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(Memory, MebibytesAndPercent) { EXPECT_EQ(dump_json(memory_json(GetParam().reading)), GetParam().expected); }

// used is total minus available, never below zero, in whole mebibytes, and pct comes from those
// mebibytes. 16 GiB with 10.5 GiB available gives 16384 and 5632 MiB, and 5632*100/16384 = 34.375,
// shown as 34. A total just under 3 MiB with just over 1 MiB available gives 1 MiB used of 2, so
// pct is 50, not the 66 the bytes would give. A failed reading gives all zeros.
INSTANTIATE_TEST_SUITE_P(
    Readings, Memory,
    ::testing::Values(
        MemoryCase{"sixteen_gib_ten_and_a_half_available", platform::MemoryReading{16 * kGiB, 21 * kGiB / 2},
                   R"({"pct":34,"total_mb":16384,"used_mb":5632})"},
        MemoryCase{"all_available", platform::MemoryReading{16 * kGiB, 16 * kGiB}, R"({"pct":0,"total_mb":16384,"used_mb":0})"},
        MemoryCase{"more_available_than_total", platform::MemoryReading{kGiB, 2 * kGiB}, R"({"pct":0,"total_mb":1024,"used_mb":0})"},
        MemoryCase{"bytes_rounded_down_to_mebibytes", platform::MemoryReading{(3u << 20) - 1, (1u << 20) + 5},
                   R"({"pct":50,"total_mb":2,"used_mb":1})"},
        MemoryCase{"under_one_mebibyte", platform::MemoryReading{1000, 0}, R"({"pct":0,"total_mb":0,"used_mb":0})"},
        MemoryCase{"reading_failed", std::nullopt, R"({"pct":0,"total_mb":0,"used_mb":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// One disk reading, or none, and the array disk_json must dump for it.
struct DiskCase {
    const char* name;
    std::optional<platform::DiskReading> reading;
    const char* expected;
};

class Disk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(Disk, PercentInUseWithTwoDecimals) { EXPECT_EQ(dump_json(disk_json(GetParam().reading)), GetParam().expected); }

// pct is (total minus free) over total times 100, rounded to two decimals with halves away from
// zero. 3 bytes with 2 free gives 33.33, and 1 used of 20000 gives 0.005, shown as 0.01. Free
// above total gives 0.0. A zero total or no reading gives an empty array instead of one value.
INSTANTIATE_TEST_SUITE_P(
    Readings, Disk,
    ::testing::Values(DiskCase{"free_37_48_percent", platform::DiskReading{500 * kGiB, 500 * kGiB / 10000 * 3748}, "[62.52]"},
                      DiskCase{"half_full_keeps_fraction", platform::DiskReading{200 * kGiB, 100 * kGiB}, "[50.0]"},
                      DiskCase{"free_above_total", platform::DiskReading{100, 150}, "[0.0]"},
                      DiskCase{"one_used_byte_in_three", platform::DiskReading{3, 2}, "[33.33]"},
                      DiskCase{"half_rounds_away_from_zero", platform::DiskReading{20000, 19999}, "[0.01]"},
                      DiskCase{"empty_volume_is_no_volume", platform::DiskReading{0, 0}, "[]"},
                      DiskCase{"no_volume", std::nullopt, "[]"}),
    [](const auto& info) { return std::string(info.param.name); });

// MemTotal and MemAvailable are read in kB and multiplied by 1024; MemFree is not enough, so a
// table without MemAvailable gives no reading.
TEST(Meminfo, TotalAndAvailableInKibibytes) {
    auto reading = platform::parse_meminfo("MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    10752 kB\n");
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->total_bytes, 16384u * 1024);
    EXPECT_EQ(reading->available_bytes, 10752u * 1024);
    EXPECT_FALSE(platform::parse_meminfo("MemTotal: 16384 kB\nMemFree: 1 kB\n").has_value());
}

// Reads the live machine, so only bounds that hold on any host are checked.
TEST(Meminfo, ThisMachineIsReadable) {
    auto reading = platform::read_memory();
    ASSERT_TRUE(reading.has_value());
    EXPECT_GT(reading->total_bytes, 0u);
    EXPECT_LE(reading->available_bytes, reading->total_bytes);
    auto disk = platform::read_root_disk();
    ASSERT_TRUE(disk.has_value());
    EXPECT_GT(disk->total_bytes, 0u);
}

// Fixes the clock at 1700000000 for each test and clears the source again in the destructor.
class Snapshot : public ::testing::Test {
protected:
    Snapshot() { platform::set_unix_seconds_source([] { return std::uint64_t{1700000000}; }); }
    ~Snapshot() override { platform::set_unix_seconds_source({}); }

    // Declared before args_, which builds its path from it; members initialize in declaration
    // order, so it exists first.
    test::TempDir dir_;
    ScopedEnv path_{"PATH", test::path_with_first(test::kFakeBin)};
    // The nvidia-smi under test::kFakeBin prints this file, which holds two GPU lines.
    ScopedEnv output_{"FAKE_NVIDIA_SMI_FILE", std::string(QVK_FIXTURE_DIR) + "/two-gpus.csv"};
    // That nvidia-smi writes the arguments it got into this file, one per line.
    ScopedEnv args_{"FAKE_NVIDIA_SMI_ARGS", (dir_ / "args").string()};
    // The snapshot's host comes from this variable, as the expected workstation-7 shows.
    ScopedEnv host_{"COMPUTERNAME", "workstation-7"};
};

TEST_F(Snapshot, HasTheThirteenKeysWithTheirConstantsAndStatus) {
    // The status passed in fills llama_model and llama_ok, while its fail_count appears under no
    // key.
    Json snapshot = collect_snapshot(ModelServerStatus{"qwen-7b", 3, false});
    std::vector<std::string> keys;
    // The expected list is alphabetical, so the iteration order must be too, not just the set of
    // keys.
    for (const auto& [key, value] : snapshot.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"cores", "disk", "envs", "gpu_procs", "gpus", "host", "lan_ip",
                                              "llama_model", "llama_ok", "load", "mem", "ts", "vpn_ip"}));
    EXPECT_EQ(snapshot["cores"], platform::processor_count());
    EXPECT_EQ(dump_json(snapshot["envs"]), "[]");
    EXPECT_EQ(dump_json(snapshot["gpu_procs"]), "[]");
    EXPECT_EQ(dump_json(snapshot["load"]), "[]");
    EXPECT_EQ(snapshot["lan_ip"], "");
    EXPECT_EQ(snapshot["vpn_ip"], "");
    EXPECT_EQ(snapshot["host"], "workstation-7");
    EXPECT_EQ(snapshot["llama_model"], "qwen-7b");
    EXPECT_EQ(snapshot["llama_ok"], false);
    EXPECT_EQ(snapshot["ts"], 1700000000u);
    // Memory in use moves between two readings while other tests run; the total does not.
    const Json mem_now = memory_json(platform::read_memory());
    EXPECT_EQ(snapshot["mem"]["total_mb"], mem_now["total_mb"]);
    EXPECT_TRUE(snapshot["mem"]["used_mb"].is_number_unsigned());
    EXPECT_TRUE(snapshot["mem"]["pct"].is_number_integer());
    // The root disk has a nonzero total here, so disk holds exactly one value.
    EXPECT_EQ(snapshot["disk"].size(), 1u);
}

TEST_F(Snapshot, RunsNvidiaSmiWithTheQueryAndReadsEveryGpu) {
    Json snapshot = collect_snapshot(ModelServerStatus{});
    // nvidia-smi is asked for exactly the six fields gpu_entries expects, without header or units.
    EXPECT_EQ(test::read_file(dir_ / "args"),
              "--query-gpu=index,name,memory.used,memory.total,utilization.gpu,temperature.gpu\n"
              "--format=csv,noheader,nounits\n");
    EXPECT_EQ(dump_json(snapshot["gpus"]),
              R"([{"index":"0","name":"NVIDIA GeForce RTX 4090","pct":4,"temp":"45","total":24564,"used":1024,"util":"7"},)"
              R"({"index":"1","name":"NVIDIA GeForce RTX 4090","pct":81,"temp":"81","total":24564,"used":20000,"util":"93"}])");
    // A default status reads as ok with no model.
    EXPECT_EQ(snapshot["llama_ok"], true);
    EXPECT_EQ(snapshot["llama_model"], "");
}

TEST_F(Snapshot, SilentNvidiaSmiGivesNoGpus) {
    // Unsetting the output file makes nvidia-smi print nothing, which gives no GPU entries.
    output_.set(std::nullopt);
    EXPECT_EQ(dump_json(collect_snapshot(ModelServerStatus{})["gpus"]), "[]");
}

TEST_F(Snapshot, MissingNvidiaSmiGivesNoGpusAndEveryOtherKey) {
    // PATH becomes an empty directory, so nvidia-smi cannot be found, yet the snapshot keeps all
    // 13 keys.
    path_.set(dir_.str());
    Json snapshot = collect_snapshot(ModelServerStatus{});
    EXPECT_EQ(dump_json(snapshot["gpus"]), "[]");
    EXPECT_EQ(snapshot.size(), 13u);
}

}  // namespace
}  // namespace qvk
