#pragma once
// The Windows layer's handles behind the portable types: for the layer itself and for tests that
// look at a process or drive a socket directly. Never included by the panel.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/common/socket_forms.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/windows/handle.h"

namespace qvk::platform {

struct Child::Process {
    windows::Handle process;
    windows::Handle job;  // the tree: a job object of the child's own; empty without one
    windows::Handle out;  // read ends of captured streams (overlapped), empty when not captured
    windows::Handle err;
    bool end_tree_at_exit = false;  // the job is terminated once the child's exit is seen
};

struct Native : SocketForms {
    using Process = Child::Process;

    // Starts Winsock, once for the process; before any other socket call.
    static void start_sockets();

    static SOCKET handle(const Socket& socket) { return static_cast<SOCKET>(socket.handle_); }
    static Socket adopt(SOCKET handle) {
        Socket socket;
        socket.handle_ = static_cast<std::uintptr_t>(handle);
        return socket;
    }

    static int length(const SocketAddress& address) { return static_cast<int>(address.length_); }
    static void set_length(SocketAddress& address, int length) { address.length_ = static_cast<std::uint32_t>(length); }
    static constexpr int capacity() { return static_cast<int>(SocketAddress::kStorageBytes); }

    // nullptr when the Child owns no process.
    static Child::Process* process(Child& child) { return child.process_.get(); }
    // 0 when the Child owns no process.
    static DWORD process_id(const Child& child) {
        return child.process_ ? GetProcessId(child.process_->process.get()) : 0;
    }
    static void adopt_process(Child& child, Child::Process process);
};

static_assert(sizeof(sockaddr_storage) <= 128 && alignof(sockaddr_storage) <= 8);
static_assert(INVALID_SOCKET == ~std::uintptr_t{0});

}  // namespace qvk::platform
