# Builds tests/virtual_board/external_app as a separate CMake project, then runs
# its board program. The project takes this one in one of two ways:
#   as a subdirectory of its own:
#     cmake -DCCK_SOURCE=<this project> -DWORK=<scratch dir> -P external_app_test.cmake
#   as a package installed from a build tree into a fresh prefix under WORK:
#     cmake -DCCK_BUILD=<this project's build tree> -DWORK=<scratch dir> -DNM=<nm>
#           -DREFERENCE=<the tree's driver and runtime archives> -P external_app_test.cmake
set(app_src ${CMAKE_CURRENT_LIST_DIR}/external_app)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed:\n${out}")
  endif()
endfunction()

function(expect what actual wanted)
  if(NOT "${actual}" STREQUAL "${wanted}")
    message(FATAL_ERROR "${what}: got [${actual}], expected [${wanted}]")
  endif()
endfunction()

if(DEFINED CCK_SOURCE)
  set(parts demos tools tests)
  list(TRANSFORM parts PREPEND ${WORK}/can_controller_kit/ OUTPUT_VARIABLE part_dirs)
  file(REMOVE_RECURSE ${part_dirs})
  run(configure ${CMAKE_COMMAND} -S ${app_src} -B ${WORK} -DCCK_SOURCE=${CCK_SOURCE} -DCMAKE_BUILD_TYPE=Release)
  # Taken in by another project, this one builds only its libraries: the
  # options are off and their folders are not configured.
  foreach(part ${parts})
    string(TOUPPER ${part} upper)
    file(STRINGS ${WORK}/CMakeCache.txt entry REGEX "^CCK_BUILD_${upper}:")
    expect("CCK_BUILD_${upper} in a parent project" "${entry}" "CCK_BUILD_${upper}:BOOL=OFF")
    if(EXISTS ${WORK}/can_controller_kit/${part})
      message(FATAL_ERROR "${part} configured in a parent project")
    endif()
  endforeach()
elseif(DEFINED CCK_BUILD)
  set(prefix ${WORK}/prefix)
  file(REMOVE_RECURSE ${WORK})
  run(install ${CMAKE_COMMAND} --install ${CCK_BUILD} --prefix ${prefix})
  foreach(installed include/can_driver.h include/controller_runtime.h include/hw_services.h
                    lib/cmake/cck/cck-config.cmake lib/cmake/cck/BoardProgram.cmake)
    if(NOT EXISTS ${prefix}/${installed})
      message(FATAL_ERROR "not installed: ${installed}")
    endif()
  endforeach()
  # The installed driver and runtime define no external name their public
  # headers do not declare, and every declared one the tree's libraries define.
  run("names of the installed libraries" ${CMAKE_COMMAND} -DNM=${NM}
      "-DLIBRARIES=${prefix}/lib/libcan_driver.a;${prefix}/lib/libcontroller_runtime.a"
      "-DHEADERS=${prefix}/include/can_driver.h;${prefix}/include/controller_runtime.h;${prefix}/include/hw_services.h"
      "-DREFERENCE=${REFERENCE}" -P ${CMAKE_CURRENT_LIST_DIR}/../exports/exported_names.cmake)
  # Every installed header compiles on its own against the package's targets.
  file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*.h)
  set(units)
  foreach(header ${headers})
    string(MAKE_C_IDENTIFIER ${header} unit)
    file(WRITE ${WORK}/headers/${unit}.cpp "#include \"${header}\"\n")
    list(APPEND units ${unit}.cpp)
  endforeach()
  file(WRITE ${WORK}/headers/CMakeLists.txt
       "cmake_minimum_required(VERSION 3.25)\nproject(installed_headers CXX)\n"
       "find_package(cck REQUIRED)\nadd_library(installed_headers OBJECT ${units})\n"
       "target_link_libraries(installed_headers PRIVATE cck::virtual_board cck::can_driver)\n"
       "target_compile_features(installed_headers PRIVATE cxx_std_17)\n")
  run("configure of the header check" ${CMAKE_COMMAND} -S ${WORK}/headers -B ${WORK}/headers/build
      -DCMAKE_PREFIX_PATH=${prefix})
  run("header check" ${CMAKE_COMMAND} --build ${WORK}/headers/build -j4)
  list(LENGTH headers header_count)
  message(STATUS "${header_count} installed headers compile on their own")
  run(configure ${CMAKE_COMMAND} -S ${app_src} -B ${WORK}/app -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
  set(WORK ${WORK}/app)
else()
  message(FATAL_ERROR "external_app_test.cmake needs CCK_SOURCE or CCK_BUILD")
endif()
run(build ${CMAKE_COMMAND} --build ${WORK} -j4)
set(app ${WORK}/external_app)

# From the source tree the same sources also become a real-mode image (built
# by default with the rest).
if(DEFINED CCK_SOURCE AND NOT CCK_REALMODE STREQUAL "OFF")
  file(SIZE ${WORK}/external_app.com image_bytes)
  if(image_bytes LESS 1000)
    message(FATAL_ERROR "external_app.com holds only ${image_bytes} bytes")
  endif()
endif()


# Ends on a scripted key; the console bytes are exactly the program's.
execute_process(COMMAND ${app} --clock virtual --key-at 35 --time-limit 5000 --trace-io ${WORK}/trace.txt
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect("exit status" "${rc}" "0")
expect("console" "${out}" "Default=26\n\r12\nbye\n")
# The trace holds exactly the program's port accesses: start-up's read and
# write of the system configuration register, the processor release read,
# and the LED switch's read-modify-write of PIO data (its mask still 0).
file(STRINGS ${WORK}/trace.txt lines)
list(TRANSFORM lines REPLACE "^[0-9]+ " "")
expect("trace" "${lines}" "R16 FFF0 0000;W16 FFF0 0500;R16 FFF4 0000;R16 FF74 FFFF;W16 FF74 FFFF")

# Obeys the time limit when no key comes.
execute_process(COMMAND ${app} --clock virtual --time-limit 200
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
expect("exit status under a time limit" "${rc}" "124")
expect("console under a time limit" "${out}" "Default=26\n\r12\n")
if(NOT err MATCHES "time limit")
  message(FATAL_ERROR "no time-limit message on standard error: [${err}]")
endif()

# Against the installed libraries a program with globals and routines named as
# their internals (CanState, CanIsr, ...) links, receives the traffic peer's
# frames through the driver's interrupt routine and ring, and its own
# routines are never called.
if(DEFINED CCK_BUILD)
  execute_process(COMMAND ${WORK}/own_names --clock virtual --time-limit 5000
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  expect("exit status of own_names" "${rc}" "0")
  if(NOT out MATCHES "^received [1-9][0-9]*, own 1 2 0\n$")
    message(FATAL_ERROR "own_names: [${out}] [${err}]")
  endif()
endif()
