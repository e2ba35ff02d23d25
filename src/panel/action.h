#pragma once
// The control action's command: composed from the request, checked, run without a shell.
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "panel/reply.h"

namespace qvk {

// A control command may run this long before it is killed and answered "超时".
inline constexpr std::chrono::seconds kActionTimeLimit{60};

// The command words (program first) for the action on the target that engine selects, or
// the 400 reply refusing an unsupported action or a name that is no plain container name.
std::variant<std::vector<std::string>, HandlerReply> control_command(const std::string& action,
                                                                     const std::string& name,
                                                                     const std::string& engine);

// Runs the words without a shell; 200 [] on exit code 0, else 400 "执行失败：…".
HandlerReply run_control_command(const std::vector<std::string>& words, std::chrono::milliseconds limit);

}  // namespace qvk
