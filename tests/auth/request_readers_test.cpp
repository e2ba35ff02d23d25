// The header readers: who is logging in (X-Forwarded-For) and which session a request names.
#include <gtest/gtest.h>

#include <string>

#include "panel/auth.h"
#include "support/print_case.h"

namespace qvk {
namespace {

using test::PrintTo;

// headers holds raw header lines with no request line. peer is the socket's address, and expected
// is the exact string client_address must return.
struct AddressCase {
    const char* name;
    const char* headers;
    const char* peer;
    const char* expected;
};

class ClientAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ClientAddress, NamesTheClient) {
    EXPECT_EQ(client_address(GetParam().headers, GetParam().peer), GetParam().expected);
}

// Taken together, the cases set these rules. The header name matches in any letter case but must
// be exact, with the colon straight after it. Only the first matching line is used, and an empty
// value gives an empty address rather than the peer. An IPv4-mapped loopback peer is not trusted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientAddress,
    ::testing::Values(
        AddressCase{"no_header_gives_peer", "Host: 127.0.0.1", "127.0.0.1", "127.0.0.1"},
        AddressCase{"first_value_from_loopback_peer", "X-Forwarded-For: 192.0.2.7, 127.0.0.1", "127.0.0.1",
                    "192.0.2.7"},
        AddressCase{"ignored_from_other_peer", "X-Forwarded-For: 192.0.2.7, 127.0.0.1", "192.0.2.50",
                    "192.0.2.50"},
        AddressCase{"whole_loopback_net_trusted", "X-Forwarded-For: 192.0.2.7", "127.45.6.7", "192.0.2.7"},
        AddressCase{"ipv6_loopback_trusted", "X-Forwarded-For: 2001:db8::1", "::1", "2001:db8::1"},
        AddressCase{"mapped_ipv4_loopback_is_not_loopback", "X-Forwarded-For: 192.0.2.7", "::ffff:127.0.0.1",
                    "::ffff:127.0.0.1"},
        AddressCase{"other_ipv6_peer_not_trusted", "X-Forwarded-For: 192.0.2.7", "2001:db8::2", "2001:db8::2"},
        AddressCase{"any_letter_case", "x-FORWARDED-for:192.0.2.7", "127.0.0.1", "192.0.2.7"},
        AddressCase{"after_other_lines", "Host: x\nUser-Agent: t\nX-Forwarded-For: 192.0.2.7", "127.0.0.1",
                    "192.0.2.7"},
        AddressCase{"crlf_lines", "Host: x\r\nX-Forwarded-For: 192.0.2.7\r\nAccept: */*", "127.0.0.1",
                    "192.0.2.7"},
        AddressCase{"value_trimmed_before_and_after_cut", "X-Forwarded-For: \t 192.0.2.7 \t, 10.0.0.1",
                    "127.0.0.1", "192.0.2.7"},
        AddressCase{"value_without_comma_trimmed", "X-Forwarded-For:   192.0.2.7   ", "127.0.0.1", "192.0.2.7"},
        AddressCase{"empty_value_gives_empty_address", "X-Forwarded-For:", "127.0.0.1", ""},
        AddressCase{"blank_before_comma_gives_empty_address", "X-Forwarded-For:  , 192.0.2.7", "127.0.0.1", ""},
        AddressCase{"only_first_line_looked_at", "X-Forwarded-For: 192.0.2.7\nX-Forwarded-For: 192.0.2.8",
                    "127.0.0.1", "192.0.2.7"},
        AddressCase{"empty_first_line_wins_over_later", "X-Forwarded-For: \nX-Forwarded-For: 192.0.2.8",
                    "127.0.0.1", ""},
        AddressCase{"blank_before_colon_is_not_the_header", "X-Forwarded-For : 192.0.2.7", "127.0.0.1",
                    "127.0.0.1"},
        AddressCase{"longer_header_name_is_not_the_header", "X-Forwarded-For-Real: 192.0.2.7", "127.0.0.1",
                    "127.0.0.1"},
        AddressCase{"value_kept_as_sent", "X-Forwarded-For: not an address", "127.0.0.1", "not an address"}),
    [](const auto& info) { return std::string(info.param.name); });

// expected is the exact token session_token must return. An empty string means no session.
struct CookieCase {
    const char* name;
    const char* headers;
    const char* expected;
};

class SessionToken : public ::testing::TestWithParam<CookieCase> {};

// Lines whose name is exactly Cookie, in any case, are split at semicolons and each piece is
// trimmed. The first piece named exactly qvk_session, case-sensitive, gives everything after its
// first equals sign, trimmed. An empty value ends the search with "".
TEST_P(SessionToken, ReadsTheSessionCookie) { EXPECT_EQ(session_token(GetParam().headers), GetParam().expected); }

// The value is never unquoted or percent-decoded. For "qvk_session=abc=def" the split happens at
// the first equals sign only, giving "abc=def".
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionToken,
    ::testing::Values(
        CookieCase{"no_headers", "", ""},
        CookieCase{"no_cookie_line", "Host: 127.0.0.1\nAccept: */*", ""},
        CookieCase{"plain", "Cookie: qvk_session=abc", "abc"},
        CookieCase{"no_blank_after_colon", "Cookie:qvk_session=abc", "abc"},
        CookieCase{"other_cookie_first_blanks_around", "Cookie: theme=dark ;  qvk_session=abc  ; lang=zh", "abc"},
        CookieCase{"blanks_after_token", "Cookie: qvk_session=abc \t", "abc"},
        CookieCase{"blank_after_equals_trimmed", "Cookie: qvk_session=  abc", "abc"},
        CookieCase{"header_name_upper_case", "COOKIE: qvk_session=abc", "abc"},
        CookieCase{"cookie_name_upper_case_is_not_session", "Cookie: QVK_SESSION=abc", ""},
        CookieCase{"empty_session_ends_search", "Cookie: qvk_session=; qvk_session=abc", ""},
        CookieCase{"empty_session_ends_search_across_lines", "Cookie: qvk_session=\nCookie: qvk_session=abc", ""},
        CookieCase{"second_cookie_line", "Cookie: theme=dark\nHost: x\nCookie: qvk_session=abc", "abc"},
        CookieCase{"first_session_wins", "Cookie: qvk_session=one\nCookie: qvk_session=two", "one"},
        CookieCase{"crlf_lines", "Host: x\r\nCookie: qvk_session=abc\r\nAccept: */*", "abc"},
        CookieCase{"blank_before_colon_is_not_a_cookie_line", "Cookie : qvk_session=abc", ""},
        CookieCase{"set_cookie_is_not_a_cookie_line", "Set-Cookie: qvk_session=abc", ""},
        CookieCase{"longer_cookie_name_is_not_session", "Cookie: qvk_session2=abc; xqvk_session=def", ""},
        CookieCase{"rest_kept_with_equals", "Cookie: qvk_session=abc=def", "abc=def"},
        CookieCase{"not_unquoted", "Cookie: qvk_session=\"abc\"", "\"abc\""},
        CookieCase{"not_decoded", "Cookie: qvk_session=a%20b", "a%20b"},
        CookieCase{"empty_pieces_skipped", "Cookie: ;; ;qvk_session=abc", "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvk
