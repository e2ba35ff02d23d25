#pragma once
// Files carried inside the desktop program, generated at build time.
#include <string_view>

namespace qvk::desktop::assets {

extern const std::string_view placeholder_html;  // desktop/data/index.html
extern const std::string_view icon_png;          // the 32x32 application icon

}  // namespace qvk::desktop::assets
