// Random bytes from the system's secure source. The panel makes its session tokens and the first
// password of them: a draw must have the length asked for, use every byte value, never repeat,
// and differ between processes, or one token could be told from another or from a restart.
#include <gtest/gtest.h>

#include <set>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/random.h"

namespace qvk::platform {
namespace {

TEST(SecureRandomBytes, GivesTheCountAskedFor) {
    for (std::size_t count : {0u, 1u, 32u, 100000u}) EXPECT_EQ(secure_random_bytes(count).size(), count);
}

TEST(SecureRandomBytes, DrawsDiffer) {
    std::set<std::string> draws;
    for (int i = 0; i < 16; ++i) draws.insert(secure_random_bytes(16));
    EXPECT_EQ(draws.size(), 16u);
}

TEST(SecureRandomBytes, EveryByteValueTurnsUp) {
    const std::string bytes = secure_random_bytes(100000);
    std::set<unsigned char> seen(bytes.begin(), bytes.end());
    EXPECT_EQ(seen.size(), 256u);
}

// A generator of the process's own, seeded or not, draws in a forked child what its parent
// draws next: every generator but the system's fails here.
TEST(SecureRandomBytes, AForkedChildDrawsOtherBytesThanItsParent) {
#ifdef _WIN32
    GTEST_SKIP() << "no fork on Windows";
#else
    ASSERT_EQ(secure_random_bytes(32).size(), 32u) << "the source is in use before the fork";
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string drawn = secure_random_bytes(32);
        const bool written = ::write(pipe_fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    const std::string parent = secure_random_bytes(32);
    std::string in_child(32, '\0');
    std::size_t got = 0;
    for (ssize_t n; got < in_child.size() && (n = ::read(pipe_fds[0], in_child.data() + got, in_child.size() - got)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, 32u);
    EXPECT_NE(in_child, parent);
#endif
}

}  // namespace
}  // namespace qvk::platform
