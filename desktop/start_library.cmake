# qvk_desktop_start: the desktop program's start of the panel. Included by desktop/ and, in
# builds without the window, by the tests.
if(NOT TARGET qvk_desktop_start)
  add_library(qvk_desktop_start STATIC ${CMAKE_CURRENT_LIST_DIR}/src/panel_start.cpp)
  target_include_directories(qvk_desktop_start PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
  target_link_libraries(qvk_desktop_start PUBLIC qvk_panel)
endif()
