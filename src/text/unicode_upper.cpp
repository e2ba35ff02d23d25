/*
 * Upper-cases UTF-8 text code point by code point. Invalid bytes first become U+FFFD through
 * decode_utf8_lossy, so the later steps only ever see valid UTF-8. take_code_point decodes each
 * code point off the front of the rest. append_upper finds it in kUpperMappings by binary search
 * and writes its up to three upper-case code points through append_utf8, or the code point itself
 * when the table has no entry. The static_assert checks at compile time the sort order that the
 * binary search relies on.
 */
#include "text/unicode_upper.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

#include "text/text.h"

namespace qvk {
namespace {

struct UpperMapping {
    char32_t code;
    std::array<char32_t, 3> upper;  // unused places hold 0
};

#include "unicode_upper_table.inc"

static_assert(std::is_sorted(std::begin(kUpperMappings), std::end(kUpperMappings),
                             [](const UpperMapping& a, const UpperMapping& b) { return a.code < b.code; }));

// Decodes the code point at the front of valid UTF-8 and drops its bytes.
char32_t take_code_point(std::string_view& utf8) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
    const unsigned char lead = byte(0);
    // Lead bytes below 0x80 start one byte, below 0xE0 two, below 0xF0 three, else four; valid
    // input means a continuation byte never reaches here as a lead.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead's payload bits: for length 3, 0x7F >> 3 is 0x0F, so lead 0xE4 gives
    // 4; each continuation byte then shifts in six more bits.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
    utf8.remove_prefix(length);
    return code;
}

void append_utf8(std::string& out, char32_t code) {
    const auto put = [&](unsigned value) { out.push_back(static_cast<char>(value)); };
    if (code < 0x80) {
        put(code);
    } else if (code < 0x800) {
        put(0xC0 | (code >> 6));
        put(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        put(0xE0 | (code >> 12));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    } else {
        put(0xF0 | (code >> 18));
        put(0x80 | ((code >> 12) & 0x3F));
        put(0x80 | ((code >> 6) & 0x3F));
        put(0x80 | (code & 0x3F));
    }
}

void append_upper(std::string& out, char32_t code) {
    const auto* end = std::end(kUpperMappings);
    const auto* found = std::lower_bound(std::begin(kUpperMappings), end, code,
                                         [](const UpperMapping& m, char32_t c) { return m.code < c; });
    // No entry, or an entry for another code point: the character has no upper-case mapping and is
    // written unchanged.
    if (found == end || found->code != code) {
        append_utf8(out, code);
        return;
    }
    for (char32_t upper : found->upper) {
        // A 0 ends a mapping shorter than three code points, e.g. a mapping to "SS" holds two code
        // points and then 0.
        if (upper == 0) break;
        append_utf8(out, upper);
    }
}

}  // namespace

std::string unicode_upper(std::string_view utf8) {
    const std::string text = decode_utf8_lossy(utf8);
    std::string out;
    // This is only a hint: full mappings can make the output longer than the input.
    out.reserve(text.size());
    for (std::string_view rest = text; !rest.empty();) append_upper(out, take_code_point(rest));
    return out;
}

}  // namespace qvk
