/*
 * Reads and builds IPv4 and IPv6 socket addresses by casting the storage of SocketAddress to
 * sockaddr_in or sockaddr_in6 once its family is known. numeric_address is the single parser: it
 * tries IPv4 first, then IPv6 with an optional numeric zone. The loopback probes build their
 * address through it.
 */
#include "platform/socket.h"

#include <limits>
#include <string>

#include "platform/common/native.h"
#include "text/text.h"

namespace qvk::platform {
namespace {

// 4294967295 has ten digits, so a longer zone is refused before any parsing.
constexpr std::size_t kMaxZoneDigits = 10;  // as many as 2^32 - 1 has

// Valid only after the family check; these casts read whatever the storage holds.
const sockaddr_in& ipv4(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in*>(Native::address(address));
}
const sockaddr_in6& ipv6(const SocketAddress& address) {
    return *reinterpret_cast<const sockaddr_in6*>(Native::address(address));
}

}  // namespace

bool SocketAddress::is_ipv4() const { return Native::address(*this)->sa_family == AF_INET; }
bool SocketAddress::is_ipv6() const { return Native::address(*this)->sa_family == AF_INET6; }

std::uint16_t SocketAddress::port() const {
    if (is_ipv4()) return ntohs(ipv4(*this).sin_port);
    if (is_ipv6()) return ntohs(ipv6(*this).sin6_port);
    // Neither family gives port 0.
    return 0;
}

std::optional<SocketAddress> numeric_address(std::string_view ip, std::uint16_t port, bool allow_zone) {
    Native::start_sockets();
    std::string text(ip);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return Native::address_from(v4);
    }
    sockaddr_in6 v6{};
    // A zone as in "fe80::1%3" sets scope id 3, and the text is cut at '%' so inet_pton sees only
    // the bare address.
    if (const auto percent = text.find('%'); percent != std::string::npos) {
        const std::string_view zone = std::string_view(text).substr(percent + 1);
        if (!allow_zone || zone.size() > kMaxZoneDigits) return std::nullopt;
        // The bound passed keeps the scope within 32 bits before the narrowing cast.
        const auto scope = parse_decimal(zone, std::numeric_limits<std::uint32_t>::max());
        if (!scope) return std::nullopt;
        v6.sin6_scope_id = static_cast<std::uint32_t>(*scope);
        text.resize(percent);
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return Native::address_from(v6);
}

std::string address_ip_text(const SocketAddress& address) {
    Native::start_sockets();
    char text[INET6_ADDRSTRLEN] = {};
    if (address.is_ipv4()) inet_ntop(AF_INET, &ipv4(address).sin_addr, text, sizeof text);
    else if (address.is_ipv6()) inet_ntop(AF_INET6, &ipv6(address).sin6_addr, text, sizeof text);
    // An address of neither family gives an empty text, since the buffer starts zeroed.
    return text;
}

bool is_loopback(const SocketAddress& address) {
    if (address.is_ipv4()) return (ntohl(ipv4(address).sin_addr.s_addr) >> 24) == 127;
    if (address.is_ipv6()) return IN6_IS_ADDR_LOOPBACK(&ipv6(address).sin6_addr);
    return false;
}

bool is_loopback_ip(std::string_view ip) {
    const auto address = numeric_address(ip, 0);
    return address && is_loopback(*address);
}

bool can_connect_loopback(std::uint16_t port) {
    // The literal always parses as IPv4, so the dereference never meets an empty optional; only
    // whether a Socket came back counts.
    return std::holds_alternative<Socket>(connect_to(*numeric_address("127.0.0.1", port)));
}

bool can_listen_loopback(std::uint16_t port, int backlog) {
    return std::holds_alternative<Socket>(listen_on(*numeric_address("127.0.0.1", port), backlog));
}

}  // namespace qvk::platform
