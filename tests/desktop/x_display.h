#pragma once
// An Xvfb server of the test's own, and the X operations the window tests need that the
// command-line tools do not offer.
#include <optional>
#include <string>

#include "platform/process.h"

namespace qvk::test {

class XvfbServer {
public:
    // Starts Xvfb on the first free display number; throws when none starts.
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }  // ":<n>"

private:
    platform::Child server_;
    std::string display_;
};

// Asks the window to close as a window manager does (WM_PROTOCOLS / WM_DELETE_WINDOW).
bool request_window_close(const std::string& display, unsigned long window);

}  // namespace qvk::test
