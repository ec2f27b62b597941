# Builds tests/virtual_board/external_app as a separate CMake project that adds
# this one with add_subdirectory(), then runs its board program.
#   cmake -DCCK_SOURCE=<this project> -DWORK=<scratch dir> -P external_app_test.cmake
set(app_src ${CMAKE_CURRENT_LIST_DIR}/external_app)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${app_src} -B ${WORK} -DCCK_SOURCE=${CCK_SOURCE}
                        -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configure failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} -j4 --target external_app
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "build failed:\n${out}")
endif()
set(app ${WORK}/external_app)

# The same sources as a real-mode image, where the compiler can build one.
if(NOT CCK_REALMODE STREQUAL "OFF")
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK} -j4 --target external_app_image
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "image build failed:\n${out}")
  endif()
  file(SIZE ${WORK}/external_app.com image_bytes)
  if(image_bytes LESS 1000)
    message(FATAL_ERROR "external_app.com holds only ${image_bytes} bytes")
  endif()
endif()

function(expect what actual wanted)
  if(NOT "${actual}" STREQUAL "${wanted}")
    message(FATAL_ERROR "${what}: got [${actual}], expected [${wanted}]")
  endif()
endfunction()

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
