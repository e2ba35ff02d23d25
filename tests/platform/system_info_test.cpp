// Machine readings of this machine (under Wine: the Windows calls as Wine answers them).
#include <gtest/gtest.h>

#include <thread>

#include "platform/env.h"
#include "platform/system_info.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace qvk::platform {
namespace {

TEST(SystemInfo, MemoryIsRead) {
    auto memory = read_memory();
    ASSERT_TRUE(memory.has_value());
    // Available memory must be above zero and never above the total.
    EXPECT_GT(memory->total_bytes, 0u);
    EXPECT_GT(memory->available_bytes, 0u);
    EXPECT_LE(memory->available_bytes, memory->total_bytes);
}

TEST(SystemInfo, RootDiskIsRead) {
    auto disk = read_root_disk();
    ASSERT_TRUE(disk.has_value());
    // Free space may be zero on a full disk, but the total must not be.
    EXPECT_GT(disk->total_bytes, 0u);
    EXPECT_LE(disk->free_bytes, disk->total_bytes);
}

TEST(SystemInfo, ProcessorsAreCounted) {
    EXPECT_GE(processor_count(), 1u);
    // hardware_concurrency returns 0 when it cannot tell; then only the lower bound of one
    // processor is checked.
    if (unsigned n = std::thread::hardware_concurrency(); n > 0) {
        EXPECT_EQ(processor_count(), n);
    }
}

// The fixture saves COMPUTERNAME when it is built and writes it back when destroyed, but only if
// it was set.
class HostName : public ::testing::Test {
protected:
    ~HostName() override {
        if (saved_) {
            EXPECT_EQ(set_env("COMPUTERNAME", *saved_), std::nullopt);
        }
    }
    std::optional<std::string> saved_ = get_env("COMPUTERNAME");
};

TEST_F(HostName, ComesFromComputerName) {
    ASSERT_EQ(set_env("COMPUTERNAME", "WORKSTATION-7"), std::nullopt);
    EXPECT_EQ(host_name(), "WORKSTATION-7");
    // Non-ASCII text checks that the name comes back as the same UTF-8.
    ASSERT_EQ(set_env("COMPUTERNAME", "工作站"), std::nullopt);
    EXPECT_EQ(host_name(), "工作站");
}

#ifdef _WIN32
TEST_F(HostName, IsEmptyWithoutComputerName) {
    // Passing nullptr removes the variable; host_name then gives empty text.
    ASSERT_TRUE(SetEnvironmentVariableW(L"COMPUTERNAME", nullptr));
    EXPECT_EQ(host_name(), "");
}
#endif

}  // namespace
}  // namespace qvk::platform
