#pragma once
// The system's forms of a socket address, which BSD sockets and Winsock spell alike. Included
// by each layer's native.h after its own socket headers.
#include <cstdint>
#include <vector>

#include "platform/socket.h"

namespace qvk::platform {

struct SocketForms {
    template <class SystemForm>
    static SocketAddress address_from(const SystemForm& system) { return SocketAddress(&system, sizeof system); }
    static sockaddr* address(SocketAddress& address) { return reinterpret_cast<sockaddr*>(address.storage_); }
    static const sockaddr* address(const SocketAddress& address) {
        return reinterpret_cast<const sockaddr*>(address.storage_);
    }

    // The IPv4 and IPv6 addresses of a resolver's list (getaddrinfo's or GetAddrInfoW's), in its
    // order; an entry longer than an address holds is passed over.
    template <class Entry>
    static std::vector<SocketAddress> stream_addresses(const Entry* list) {
        std::vector<SocketAddress> addresses;
        for (const Entry* entry = list; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
            if (entry->ai_addrlen > SocketAddress::kStorageBytes) continue;
            addresses.push_back(SocketAddress(entry->ai_addr, static_cast<std::uint32_t>(entry->ai_addrlen)));
        }
        return addresses;
    }
};

}  // namespace qvk::platform
