#include "support/in_process_panel.h"

#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>

#include "panel/http.h"
#include "panel/lib.h"

namespace qvk::test {

InProcessPanel::InProcessPanel(PanelState state, std::chrono::milliseconds request_deadline)
    : state_(std::move(state)) {
    auto bound = bind_listener("127.0.0.1:0");
    if (!std::holds_alternative<platform::Socket>(bound)) throw std::runtime_error(std::get<std::string>(bound));
    listener_ = std::move(std::get<platform::Socket>(bound));
    auto local = platform::local_address(listener_);
    port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&local->storage)->sin_port);
    thread_ = std::thread([this, request_deadline] {
        while (!stop_.load()) {
            pollfd p{listener_.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            auto accepted = platform::accept_connection(listener_);
            if (auto* c = std::get_if<platform::Accepted>(&accepted)) {
                std::thread(handle_connection, std::move(c->connection), platform::address_ip_text(c->peer), state_,
                            true, request_deadline)
                    .detach();
            }
        }
    });
}

InProcessPanel::~InProcessPanel() {
    stop_ = true;
    thread_.join();
}

}  // namespace qvk::test
