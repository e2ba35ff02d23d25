#include "support/in_process_panel.h"

#include <chrono>
#include <stdexcept>

#include "panel/http.h"
#include "panel/lib.h"

namespace qvk::test {

InProcessPanel::InProcessPanel(PanelState state) : state_(std::move(state)) {
    auto bound = bind_listener("127.0.0.1:0");
    if (!std::holds_alternative<platform::Socket>(bound)) throw std::runtime_error(std::get<std::string>(bound));
    listener_ = std::move(std::get<platform::Socket>(bound));
    auto local = platform::local_address(listener_);
    port_ = local->port();
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            if (!platform::wait_readable(listener_, deadline)) continue;
            auto accepted = platform::accept_connection(listener_);
            if (auto* c = std::get_if<platform::Accepted>(&accepted)) {
                std::thread(handle_connection, std::move(c->connection), platform::address_ip_text(c->peer), state_,
                            true)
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
