#include "platform/os_texts.h"

#include "text/text.h"

namespace qvk::platform {

std::string_view other_port_advice() {
    return "    export QVK_PORT=8095\n"
           "    qvk-panel\n";
}

std::string_view no_engine_text() { return "找不到 aria2c 或 curl，请先安装（例如 apt install aria2 curl）并确认 PATH"; }

std::string join_path(std::string_view dir, std::string_view name) { return qvk::join_path(dir, name); }

std::string_view folder_of(std::string_view path) { return qvk::folder_of(path); }

std::string path_beside(std::string_view path, std::string_view name) { return qvk::path_beside(path, name); }

bool plain_name_component(std::string_view) { return true; }

bool same_file_name(std::string_view a, std::string_view b) { return a == b; }

bool runs_shell_scripts() { return true; }

}  // namespace qvk::platform
