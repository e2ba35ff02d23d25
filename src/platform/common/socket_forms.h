#pragma once
// The system's forms of a socket address, which BSD sockets and Winsock spell alike. Included
// by each layer's native.h after its own socket headers.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/socket.h"

namespace qvk::platform {

struct SocketForms {
    template <class SystemForm>
    static SocketAddress address_from(const SystemForm& system) { return SocketAddress(&system, sizeof system); }
    static sockaddr* address(SocketAddress& address) { return reinterpret_cast<sockaddr*>(address.storage_); }
    static const sockaddr* address(const SocketAddress& address) {
        return reinterpret_cast<const sockaddr*>(address.storage_);
    }

    // A dotted-decimal IPv4 address with a port; nullopt for any other text.
    static std::optional<SocketAddress> ipv4_address(const std::string& text, std::uint16_t port) {
        sockaddr_in v4{};
        if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) != 1) return std::nullopt;
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return address_from(v4);
    }
};

}  // namespace qvk::platform
