/*
 * Provides UTF-8 helpers. sequence_length classifies the bytes at the front of a string, and
 * decode_utf8_lossy and is_valid_utf8 walk a string one sequence at a time with it. space_at and
 * space_before_end recognise Unicode white space in UTF-8 for trimming and splitting. The
 * remaining functions split lines, lower-case ASCII, match header prefixes and parse bounded
 * decimal numbers.
 */
#include "text/text.h"

#include <cstdint>

namespace qvk {
namespace {

// The UTF-8 bytes of U+FFFD, appended once for each invalid stretch.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of s, or the length of the maximal
// invalid subpart (at least 1) negated.
int sequence_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    int need;
    // lo and hi bound only the first continuation byte. They rule out overlong forms (E0 needs A0
    // or more), surrogates (ED allows at most 9F) and code points above U+10FFFF (F4 allows at
    // most 8F).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else return -1;
    for (int i = 1; i <= need; ++i) {
        // A sequence cut off by the end counts as one invalid stretch: "E2 82" at the end gives -2
        // and one U+FFFD.
        if (static_cast<std::size_t>(i) >= s.size()) return -i;
        unsigned char d = b(static_cast<std::size_t>(i));
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        // A bad byte at position i is left out of the invalid stretch and read afresh. So "E2 41"
        // gives -1, and the 'A' is then kept.
        if (d < l || d > h) return -i;
    }
    // A whole sequence such as E2 82 AC gives 3.
    return need + 1;
}

// Length in bytes of the white-space character at the start of s, or 0.
std::size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    // Tab, LF, VT, FF and CR.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (s.size() >= 2 && c == 0xC2) {
        auto d = static_cast<unsigned char>(s[1]);
        // U+0085 and U+00A0.
        if (d == 0x85 || d == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        auto d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;                 // U+1680
        // U+2000 to U+200A, U+2028, U+2029 and U+202F.
        if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
        if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;                 // U+3000
    }
    return 0;
}

// Length in bytes of the white-space character ending at s's end, or 0.
std::size_t space_before_end(std::string_view s) {
    // Tails of 1, 2 and 3 bytes are tried in turn; the first tail that is wholly one space
    // character wins. For a string ending in C2 A0, the 1-byte tail fails and the 2-byte tail
    // gives 2.
    for (std::size_t len : {1u, 2u, 3u}) {
        if (s.size() < len) break;
        std::string_view tail = s.substr(s.size() - len);
        if (space_at(tail) == len) return len;
    }
    return 0;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n > 0) {
            out.append(bytes.substr(0, static_cast<std::size_t>(n)));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            out.append(kReplacement);
            bytes.remove_prefix(static_cast<std::size_t>(-n));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        int n = sequence_length(bytes);
        if (n < 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    while (std::size_t n = space_at(text)) text.remove_prefix(n);
    while (std::size_t n = space_before_end(text)) text.remove_suffix(n);
    return text;
}

std::vector<std::string_view> split_unicode_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_token = false;
    while (i < text.size()) {
        // A non-space byte advances by one. Continuation bytes never match a space's first byte,
        // so a multi-byte character is never split across tokens.
        std::size_t n = space_at(text.substr(i));
        if (n > 0) {
            if (in_token) out.push_back(text.substr(start, i - start));
            in_token = false;
            i += n;
        } else {
            if (!in_token) start = i;
            in_token = true;
            ++i;
        }
    }
    // Keeps a last token that has no space after it.
    if (in_token) out.push_back(text.substr(start));
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::string_view> next_line(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    // Lines end at LF, and a CR just before it is dropped, so "a\r\nb" gives "a" and "b". A final
    // "\n" yields no empty last line, and a last line without LF keeps any CR.
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
        rest = {};
        return line;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (auto line = next_line(text)) lines.push_back(*line);
    return lines;
}

std::optional<std::string_view> header_line_value(std::string_view line, std::string_view lower_prefix) {
    // lower_prefix must already be lower case, since only the line's part is lowered. The line
    // "Content-Length: 5" with "content-length:" gives "5".
    if (line.size() < lower_prefix.size() || ascii_lower(line.substr(0, lower_prefix.size())) != lower_prefix)
        return std::nullopt;
    return trim_unicode_space(line.substr(lower_prefix.size()));
}

std::optional<std::uint64_t> parse_decimal(std::string_view digits, std::uint64_t limit, AboveLimit above) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    bool too_large = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit stays within limit exactly when value is at most (limit - digit) /
        // 10. For limit 255 and "256", at the 6 value is 25, which exceeds (255 - 6) / 10 = 24.
        // The digit > limit test keeps the subtraction from wrapping when limit is below 9.
        // Scanning goes on, so a later non-digit still gives nullopt.
        too_large = too_large || digit > limit || value > (limit - digit) / 10;
        if (!too_large) value = value * 10 + digit;
    }
    if (!too_large) return value;
    // Refuse gives nullopt; otherwise the value is clamped, so "999" with limit 255 gives 255.
    if (above == AboveLimit::Refuse) return std::nullopt;
    return limit;
}

}  // namespace qvk
