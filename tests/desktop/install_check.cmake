# cmake -DBUILD_DIR=... -DPREFIX=... -DSOURCE_DIR=... -P install_check.cmake
# Installs the build into PREFIX and checks the program, the desktop entry and the icon.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()
foreach(program quorvane qvk-panel)
  if(NOT EXISTS "${PREFIX}/bin/${program}")
    message(FATAL_ERROR "not installed: bin/${program}")
  endif()
endforeach()

set(entry "${PREFIX}/share/applications/tech.tessarin.qvkpanel.desktop")
file(READ "${entry}" got)
set(want "[Desktop Entry]
Type=Application
Version=1.5
Name=Quorvane
Comment=Quorvane · 设备管理面板（桌面应用）
Exec=quorvane
Icon=tech.tessarin.qvkpanel
Terminal=false
Categories=System;Monitor;
StartupWMClass=tech.tessarin.qvkpanel
X-Version=4.1.0
")
if(NOT got STREQUAL want)
  message(FATAL_ERROR "desktop entry differs:\n${got}")
endif()

set(icon "${PREFIX}/share/icons/hicolor/32x32/apps/tech.tessarin.qvkpanel.png")
file(SHA256 "${icon}" got_icon)
file(SHA256 "${SOURCE_DIR}/desktop/data/tech.tessarin.qvkpanel.png" want_icon)
if(NOT got_icon STREQUAL want_icon)
  message(FATAL_ERROR "installed icon differs from desktop/data")
endif()
file(REMOVE_RECURSE "${PREFIX}")
