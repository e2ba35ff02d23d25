// Full upper-casing from the generated table.
#include <gtest/gtest.h>

#include "support/print_case.h"
#include "text/unicode_upper.h"

namespace qvk {
namespace {

using test::PrintTo;

// The name field satisfies NamedCase, so the PrintTo brought in above prints cases by name and the
// instantiation names each test after it.
struct UpperCase {
    const char* name;
    std::string text;
    std::string upper;
};

class UnicodeUpper : public ::testing::TestWithParam<UpperCase> {};

TEST_P(UnicodeUpper, MapsAsTheFullCaseMappingsSay) { EXPECT_EQ(unicode_upper(GetParam().text), GetParam().upper); }

// Covers one-to-many mappings ("ß" to "SS", "ΰ" to three code points) and root-locale "ı" to "I".
// Invalid bytes give one U+FFFD for each truncated sequence but three for the encoded surrogate.
// The NUL case is built with an explicit length of 3, since a plain literal would stop at "\0".
INSTANTIATE_TEST_SUITE_P(
    Examples, UnicodeUpper,
    ::testing::Values(UpperCase{"empty", "", ""},
                      UpperCase{"ascii", "docker llama-server 8090", "DOCKER LLAMA-SERVER 8090"},
                      UpperCase{"sharp_s_becomes_two_letters", "straße", "STRASSE"},
                      UpperCase{"long_s", "ſervice", "SERVICE"},
                      UpperCase{"latin_ligature", "ﬁle", "FILE"},
                      UpperCase{"dotless_and_dotted_i_root_locale", "iı", "II"},
                      UpperCase{"greek_final_sigma", "λόγος", "ΛΌΓΟΣ"},
                      UpperCase{"greek_with_ypogegrammeni", "ᾳ", "ΑΙ"},
                      UpperCase{"armenian_ligature", "և", "ԵՒ"},
                      UpperCase{"three_code_points", "ΰ", "\u03A5\u0308\u0301"},
                      UpperCase{"cjk_unchanged", "初始口令", "初始口令"},
                      UpperCase{"outside_the_basic_plane", "𐐨𞤢", "𐐀𞤀"},
                      UpperCase{"invalid_bytes_read_lossily", "a\xff" "b\xe4\xbd" "c", "A\uFFFDB\uFFFDC"},
                      UpperCase{"encoded_surrogate_is_invalid", "\xed\xa0\x80x", "\uFFFD\uFFFD\uFFFDX"},
                      UpperCase{"nul_kept", std::string("a\0b", 3), std::string("A\0B", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk
