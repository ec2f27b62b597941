# `cmake --install` puts the libraries, their public headers, add_board_program
# and a package config into the prefix, so that a user's project can say
#   find_package(cck REQUIRED)
#   add_board_program(my_app main.c)
# and link the libraries as cck::can_driver, cck::controller_runtime, and so on.
include(CMakePackageConfigHelpers)

set(CCK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/cck)

# Every library a board program or a user's host code can link, with the flag
# targets the static libraries carry as link-only dependencies. A library that
# links another must find it in this list, or the generate step stops and says so.
set(CCK_INSTALLED_TARGETS
  cck_sanitize
  cck_build_flags
  sim_core
  hw_services_headers
  controller_runtime
  can_driver
  virtual_bus
  virtual_board
  virtual_board_entry
)
install(TARGETS ${CCK_INSTALLED_TARGETS} EXPORT cck-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Each library keeps its public headers in its own include/ folder.
foreach(folder controller_runtime can_driver sim_core virtual_bus virtual_board)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(EXPORT cck-targets NAMESPACE cck:: DESTINATION ${CCK_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/cck-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/cck-config.cmake
  INSTALL_DESTINATION ${CCK_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/cck-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/cck-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/cck-config-version.cmake
  ${CMAKE_CURRENT_LIST_DIR}/BoardProgram.cmake
  DESTINATION ${CCK_INSTALL_CMAKEDIR})
