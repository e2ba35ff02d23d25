/*
 * Fixed texts for Windows: how to start on another port, and a message for a missing download
 * engine.
 */
#include "platform/os_texts.h"

namespace qvk::platform {

std::string_view other_port_advice() { return "    set QVK_PORT=8095\n    qvk-panel.exe\n"; }

std::string_view no_engine_text() { return "找不到 aria2c 或 curl。Windows 10 以上自带 curl.exe，请确认 PATH"; }

}  // namespace qvk::platform
