# The JSON library is header-only: its headers are copied into a folder of their own, so the
# build machine's include folder never reaches a cross-compile line.
find_path(QVK_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(QVK_JSON_COPY_DIR ${CMAKE_BINARY_DIR}/json-include)
file(COPY ${QVK_JSON_INCLUDE_DIR}/nlohmann DESTINATION ${QVK_JSON_COPY_DIR})
add_library(qvk_json INTERFACE)
target_include_directories(qvk_json SYSTEM INTERFACE ${QVK_JSON_COPY_DIR})
add_library(nlohmann_json::nlohmann_json ALIAS qvk_json)
