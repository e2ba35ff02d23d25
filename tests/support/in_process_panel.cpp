#include "support/in_process_panel.h"

#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>

#include "panel/listener.h"

namespace qvk::test {

InProcessPanel::InProcessPanel(PanelState state, std::chrono::milliseconds request_deadline)
    : state_(std::move(state)) {
    auto bound = bind_listener("127.0.0.1:0");
    // bind_listener reports failure as a string instead of a socket, and that string becomes the
    // exception message.
    if (!std::holds_alternative<platform::Socket>(bound)) throw std::runtime_error(std::get<std::string>(bound));
    listener_ = std::move(std::get<platform::Socket>(bound));
    auto local = platform::local_address(listener_);
    port_ = local->port();
    // The thread uses this object's listener_ and state_, so the destructor joins it before those
    // members go away.
    thread_ = std::jthread([this, request_deadline](std::stop_token stop) {
        accept_loop(listener_, state_, std::move(stop), request_deadline);
    });
}

// Connections already handed on keep their own copies of the records and their sockets.
InProcessPanel::~InProcessPanel() {
    // Stopping only ends the accept loop; the join waits for the loop to return.
    thread_.request_stop();
    thread_.join();
}

}  // namespace qvk::test
