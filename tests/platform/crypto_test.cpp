// SHA-256 known answers and the comparison of secrets.
#include <gtest/gtest.h>

#include "platform/crypto.h"

namespace qvk::platform {
namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so raw digests compare with
// printed answers; the unsigned char keeps bytes of 0x80 and above from giving a negative index.
std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

struct DigestCase {
    std::string input;
    const char* digest;
};

TEST(Sha256, KnownAnswers) {
    // The inputs are empty, three bytes, 56 bytes, a million bytes, and two bytes with a zero
    // first, which the explicit length keeps where a C string would stop.
    const DigestCase cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
    };
    for (const auto& c : cases) {
        std::string digest = sha256(c.input);
        // The raw length is checked apart from the hex, so a digest of the wrong size shows as
        // such.
        EXPECT_EQ(digest.size(), kSha256Bytes);
        // Only the input's length is printed, so the million-byte case cannot flood a failure
        // message.
        EXPECT_EQ(hex(digest), c.digest) << "input of " << c.input.size() << " bytes";
    }
}

TEST(ConstantTimeEqual, SameBytesOnly) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("s3cret", "s3cret"));
    // An explicit length carries the zero byte into the comparison, and the unequal case differs
    // only after it.
    EXPECT_TRUE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0b", 3)));
    EXPECT_FALSE(constant_time_equal("s3cret", "s3creT"));
    // A shorter value must be unequal, even though every byte it has matches.
    EXPECT_FALSE(constant_time_equal("s3cret", "s3cre"));
    EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace qvk::platform
