#pragma once
// The temporary files that replace_file and create_new_file write beside their target, named
// "." + the target's file name + ".tmp-" + a decimal number, in both layers alike.
#include <string>
#include <string_view>

namespace qvk::platform {

// A fresh temporary file name for the file name, with a random number.
std::string temp_file_name(std::string_view name);

// Whether entry is a temporary file name of the file name.
bool is_temp_file_name(std::string_view entry, std::string_view name);

// The file name of path that its temporary files are named after: what follows its folder part
// (folder_of).
std::string_view file_name_of(std::string_view path);

// A fresh temporary file's path for path, in the folder that holds it.
std::string temp_path_beside(std::string_view path);

}  // namespace qvk::platform
