#pragma once
// The desktop program's application context: identity, its one window, the icon and the
// page-side interface, fixed at build time.
#include <string_view>

#include "platform/window.h"

namespace qvk::desktop {

inline constexpr std::string_view kProductName = QVK_APP_NAME;
inline constexpr std::string_view kVersion = QVK_APP_VERSION;
inline constexpr std::string_view kIdentifier = QVK_APP_ID;
inline constexpr std::string_view kDescription = QVK_APP_DESCRIPTION;

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kMainWindowTitle = QVK_APP_NAME " · 设备管理面板";
inline constexpr std::string_view kMainWindowStartUrl = "http://127.0.0.1:18793/";
inline constexpr platform::LogicalSize kMainWindowSize{1320, 880};
inline constexpr platform::LogicalSize kMainWindowMinSize{900, 600};

// Called once, on the thread that builds the context. A start URL that does not parse
// throws; an icon that cannot be decoded leaves the context without one.
platform::AppContext generated_app_context();

}  // namespace qvk::desktop
