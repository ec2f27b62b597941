# `cmake --install` puts the libraries, their public headers, add_board_program
# and a package config into the prefix, so that a user's project can say
#   find_package(cck REQUIRED)
#   add_board_program(my_app main.c)
# and link the libraries as cck::can_driver, cck::controller_runtime, and so on.
include(CMakePackageConfigHelpers)

set(CCK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/cck)

# Every library a board program or a user's host code can link. A library that
# links another must find it here, or the generate step stops and says so.
# The driver and the runtime go in their package form (cmake/PackageArchive.cmake),
# which keeps their internal names to themselves.
set(CCK_INSTALLED_LIBRARIES
  sim_core
  hw_services_headers
  controller_runtime_package
  can_driver_package
  virtual_bus
  bus_link
  virtual_board
  virtual_board_entry
)
# The flag targets go along: the static libraries carry them as link-only
# dependencies, and add_board_program links cck::sanitize.
install(TARGETS cck_sanitize cck_build_flags ${CCK_INSTALLED_LIBRARIES} EXPORT cck-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Each library keeps its public headers in the include/ folder beside its
# CMakeLists.txt.
set(header_dirs)
foreach(library ${CCK_INSTALLED_LIBRARIES})
  get_target_property(library_dir ${library} SOURCE_DIR)
  list(APPEND header_dirs ${library_dir}/include/)
endforeach()
list(REMOVE_DUPLICATES header_dirs)
install(DIRECTORY ${header_dirs} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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
