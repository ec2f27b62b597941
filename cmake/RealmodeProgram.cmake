# add_realmode_program(NAME SOURCE...)
#
# Builds the program as the controller's own machine code: a real-mode DOS
# .COM image (tiny model, loaded at offset 0x100), NAME.com, from the same
# sources as add_board_program(NAME ...), with the driver, the runtime and the
# target side of the services (target/) compiled by the host's GCC in 16-bit
# mode. The target is NAME_image and is built by default.
#
# add_realmode_library(NAME SOURCE...) compiles sources the same way into a
# static library for such images (PUBLIC include directories and links work
# as for any library).
#
# GCC's 16-bit mode emits 386 instructions behind operand-size prefixes, so the
# images need a 386-class processor in real mode.

# The settings are cache entries so that a project that adds this one as a
# subdirectory sees them when it calls add_realmode_program.
set(realmode_available OFF)
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|i.86")
  set(realmode_available ON)
endif()
set(CCK_REALMODE_AVAILABLE ${realmode_available} CACHE INTERNAL "real-mode images can be built")

if(CCK_REALMODE_AVAILABLE)
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CCK_REALMODE_COMPILER_INCLUDE ${compiler_include} CACHE INTERNAL "the compiler's freestanding headers")
  find_program(CCK_OBJCOPY NAMES objcopy REQUIRED)
endif()

get_filename_component(realmode_dir ${CMAKE_CURRENT_LIST_DIR}/../target ABSOLUTE)
set(CCK_REALMODE_DIR ${realmode_dir} CACHE INTERNAL "the target side of the real-mode images")

function(cck_realmode_compile_flags TARGET)
  target_compile_options(${TARGET} PRIVATE
    -m16 -ffreestanding -fno-pic -fno-pie -fno-asynchronous-unwind-tables -fno-unwind-tables
    -Os -mpreferred-stack-boundary=2 -fno-tree-loop-distribute-patterns
    -ffunction-sections -fdata-sections -nostdinc -isystem ${CCK_REALMODE_COMPILER_INCLUDE}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
    $<$<COMPILE_LANGUAGE:C,CXX>:-Wall -Wextra -Wpedantic -Wshadow>
    $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<BOOL:${CCK_WARNINGS_AS_ERRORS}>>:-Werror>)
  # The image's own C library headers come before anything else.
  target_include_directories(${TARGET} BEFORE PRIVATE ${CCK_REALMODE_DIR}/include)
  target_compile_definitions(${TARGET} PRIVATE NDEBUG)
  # The emulated board times these instructions one by one: the code stays as
  # each source compiles, whatever the host build's link-time optimisation.
  set_target_properties(${TARGET} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
endfunction()

function(add_realmode_library NAME)
  if(NOT CCK_REALMODE_AVAILABLE)
    return()
  endif()
  add_library(${NAME} STATIC ${ARGN})
  cck_realmode_compile_flags(${NAME})
endfunction()

function(add_realmode_program NAME)
  if(ARGC LESS 2)
    message(FATAL_ERROR "add_realmode_program(${NAME} ...) needs at least one source")
  endif()
  if(NOT CCK_REALMODE_AVAILABLE)
    return()
  endif()
  set(image ${NAME}_image)
  add_executable(${image} ${ARGN} $<TARGET_OBJECTS:cck_realmode_crt>)
  cck_realmode_compile_flags(${image})
  set_target_properties(${image} PROPERTIES OUTPUT_NAME ${NAME}.elf LINK_DEPENDS ${CCK_REALMODE_DIR}/realmode.ld)
  target_link_libraries(${image} PRIVATE can_driver_realmode controller_runtime_realmode cck_realmode_services)
  target_link_options(${image} PRIVATE
    -m16 -nostdlib -static -no-pie
    "LINKER:-m,elf_i386" "LINKER:--gc-sections" "LINKER:--build-id=none" "LINKER:--no-warn-rwx-segments" "LINKER:-T,${CCK_REALMODE_DIR}/realmode.ld"
    "LINKER:-Map,$<TARGET_FILE_DIR:${image}>/${NAME}.map")
  add_custom_command(TARGET ${image} POST_BUILD
    COMMAND ${CCK_OBJCOPY} -O binary $<TARGET_FILE:${image}> $<TARGET_FILE_DIR:${image}>/${NAME}.com
    COMMENT "Real-mode image ${NAME}.com"
    VERBATIM)
endfunction()
