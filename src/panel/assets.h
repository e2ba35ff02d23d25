#pragma once
// The page files, embedded byte for byte at build time.
#include <string_view>

namespace qvk::assets {

extern const std::string_view index_html;
extern const std::string_view app_js;
extern const std::string_view chart_js;

}  // namespace qvk::assets
