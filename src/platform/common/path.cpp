/*
 * Places name in the folder part of path that folder_of gives, so it replaces path's file name.
 */
#include "platform/path.h"

namespace qvk::platform {

std::string path_beside(std::string_view path, std::string_view name) {
    std::string out(folder_of(path));
    out.append(name);
    return out;
}

}  // namespace qvk::platform
