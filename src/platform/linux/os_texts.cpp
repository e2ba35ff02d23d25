/*
 * Fixed texts: advice for running on another port, and a message for when no engine is found.
 */
#include "platform/os_texts.h"

namespace qvk::platform {

std::string_view other_port_advice() { return "    export QVK_PORT=8095\n    qvk-panel\n"; }

std::string_view no_engine_text() { return "找不到 aria2c 或 curl，请先安装（例如 apt install aria2 curl）并确认 PATH"; }

}  // namespace qvk::platform
