#pragma once
// The panel's data directory and the token kept in it.
#include <string>

namespace qvk {

inline constexpr const char* kPreferredDataDir = "/opt/qvk";

// preferred when that path is a directory (symbolic links followed; a path that cannot be
// read counts as none) that only trusted accounts can change (platform::only_trusted_can_change;
// else a log line says why it is passed over), else the working directory (lossily decoded),
// else ".".
std::string choose_data_dir(const std::string& preferred);
// choose_data_dir(kPreferredDataDir).
std::string choose_data_dir();

// Reads the trimmed token of token.txt in data_dir; "" when missing, unreadable or not UTF-8.
std::string read_token(const std::string& data_dir);

}  // namespace qvk
