/*
 * On Linux a URL is passed to a program argument unchanged.
 */
#include "platform/url_argument.h"

namespace qvk::platform {

std::string url_argument(std::string_view url) { return std::string(url); }

}  // namespace qvk::platform
