# Cross-built tests run under Wine, in a prefix made for the run in a temporary folder. The
# first test makes it and keeps its wineserver running, the last one ends it.
find_program(QVK_WINE64 wine64 PATHS /usr/lib/wine REQUIRED)
find_program(QVK_WINESERVER wineserver PATHS /usr/lib/wine REQUIRED)
set(QVK_WINE_PREFIX_SCRIPT ${CMAKE_BINARY_DIR}/wine/wine-prefix.sh)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-prefix.sh.in ${QVK_WINE_PREFIX_SCRIPT} @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

add_test(NAME wine_prefix_up COMMAND ${QVK_WINE_PREFIX_SCRIPT} up)
set_tests_properties(wine_prefix_up PROPERTIES FIXTURES_SETUP wine_prefix LABELS windows TIMEOUT 120)
add_test(NAME wine_prefix_down COMMAND ${QVK_WINE_PREFIX_SCRIPT} down)
set_tests_properties(wine_prefix_down PROPERTIES FIXTURES_CLEANUP wine_prefix LABELS windows TIMEOUT 60)

# One CTest test per executable: listing its cases under Wine at build time would need a prefix
# before the run has made one.
function(qvk_wine_test target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${QVK_WINE_PREFIX_SCRIPT};run")
  add_test(NAME ${target} COMMAND ${target} --gtest_brief=1)
  set_tests_properties(${target} PROPERTIES FIXTURES_REQUIRED wine_prefix LABELS windows TIMEOUT 120)
endfunction()
