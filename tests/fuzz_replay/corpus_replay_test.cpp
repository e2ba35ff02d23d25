// The committed fuzz corpus, seed by seed, through the same entry the fuzzer drives.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_entries.h"
#include "support/print_case.h"
#include "support/temp_dir.h"

using qvk::test::PrintTo;

namespace {

namespace fs = std::filesystem;

// Takes only regular files directly under the target's corpus subdirectory. Sorting by path gives
// the same replay order, and so the same order of failures, on every run, whatever order the
// directory iterator yields.
std::vector<fs::path> seeds_of(const char* target) {
    std::vector<fs::path> seeds;
    for (const auto& entry : fs::directory_iterator(fs::path(QVK_FUZZ_CORPUS_DIR) / target)) {
        if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

class CorpusReplay : public testing::TestWithParam<FuzzEntry> {};

TEST_P(CorpusReplay, EverySeedRunsWithoutFault) {
    const FuzzEntry& entry = GetParam();
    auto seeds = seeds_of(entry.name);
    // An empty corpus would otherwise let the test pass while replaying nothing.
    ASSERT_FALSE(seeds.empty()) << "no seeds for " << entry.name;
    for (const auto& seed : seeds) {
        SCOPED_TRACE(seed.string());
        std::string bytes = qvk::test::read_file(seed);
        // A return of 0 from the entry counts as success. EXPECT rather than ASSERT keeps
        // replaying the remaining seeds after one fails, and the trace above names the failing
        // seed.
        EXPECT_EQ(entry.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    }
}

// One test instance per element of kFuzzEntries, named by its name field, so those names must be
// unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(Targets, CorpusReplay, testing::ValuesIn(kFuzzEntries),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
