// The generated table against ICU's root-locale upper-casing, code point by code point.
#include <gtest/gtest.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "text/unicode_upper.h"

namespace qvk {
namespace {

// Uses the root locale, so no language-specific casing applies. InvalidBytes relies on this
// conversion and unicode_upper treating ill-formed bytes alike.
std::string icu_upper(std::string_view utf8) {
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    std::string out;
    text.toUpper(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

std::string utf8_of(UChar32 code) {
    std::string out;
    icu::UnicodeString(code).toUTF8String(out);
    return out;
}

// Counts every difference but reports only the first 20, so a badly wrong table does not flood the
// output.
TEST(UnicodeUpperAgainstIcu, EveryCodePoint) {
    int differences = 0;
    for (UChar32 code = 0; code <= 0x10FFFF; ++code) {
        // The loop runs from U+0000 to U+10FFFF, so every other code point is converted and
        // compared.
        if (code >= 0xD800 && code <= 0xDFFF) continue;  // surrogates have no UTF-8 form
        const std::string text = utf8_of(code);
        const std::string ours = unicode_upper(text);
        const std::string icus = icu_upper(text);
        if (ours != icus && ++differences <= 20) ADD_FAILURE() << "U+" << std::hex << code << ": " << ours << " vs " << icus;
    }
    EXPECT_EQ(differences, 0);
}

// Ill-formed UTF-8 inputs, one mixed with valid letters, must come out exactly as from ICU,
// replacement characters included.
TEST(UnicodeUpperAgainstIcu, InvalidBytes) {
    const std::string inputs[] = {"\xff", "a\xc3", "\xe4\xbd", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf",
                                  "ß\xfe\xfeſ"};
    for (const auto& input : inputs) EXPECT_EQ(unicode_upper(input), icu_upper(input));
}

}  // namespace
}  // namespace qvk
