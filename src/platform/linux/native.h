#pragma once
// The Linux layer's handles behind the portable types: for the layer itself and for tests that
// look at a process in /proc or drive a descriptor directly. Never included by the panel.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "platform/common/socket_forms.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace qvk::platform {

struct Child::Process {
    pid_t pid = -1;
    bool own_group = false;  // leader of a process group of its own
    int out_fd = -1;         // read ends of captured streams, -1 when not captured
    int err_fd = -1;
    bool end_group_at_exit = false;  // the group goes when the leader's exit is seen
};

struct Native : SocketForms {
    // Linux sockets need no start.
    static void start_sockets() {}

    static int descriptor(const Socket& socket) { return static_cast<int>(static_cast<std::intptr_t>(socket.handle_)); }
    static Socket adopt(int fd) {
        Socket socket;
        socket.handle_ = static_cast<std::uintptr_t>(static_cast<std::intptr_t>(fd));
        return socket;
    }

    static socklen_t length(const SocketAddress& address) { return address.length_; }
    static void set_length(SocketAddress& address, socklen_t length) { address.length_ = length; }
    static constexpr socklen_t capacity() { return SocketAddress::kStorageBytes; }

    // nullptr when the Child owns no process.
    static Child::Process* process(Child& child) { return child.process_.get(); }
    static const Child::Process* process(const Child& child) { return child.process_.get(); }
    static pid_t pid(const Child& child) { return child.process_ ? child.process_->pid : -1; }
    static int stdout_descriptor(const Child& child) { return child.process_ ? child.process_->out_fd : -1; }
    static void adopt_process(Child& child, Child::Process process);
    // sig to the child's group, or to the child alone without one; nothing once it has ended.
    static void signal_tree(const Child& child, int sig);
};

static_assert(sizeof(sockaddr_storage) <= 128 && alignof(sockaddr_storage) <= 8);

}  // namespace qvk::platform
