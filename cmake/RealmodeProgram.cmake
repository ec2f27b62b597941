# add_realmode_program(NAME SOURCE... [LIBRARIES library...])
#
# Builds the program as the controller's own machine code: a real-mode DOS
# .COM image (tiny model: code, data, heap and stack in one 64 KiB segment,
# loaded at offset 0x100), NAME.com, from the same sources as
# add_board_program(NAME ...), with the driver, the runtime and the target
# side of the services (target/), by a 16-bit compiler: Debian's bcc (8086
# code, int 16 bits, long 32 bits). The target is NAME_image and is built by
# default; LIBRARIES names add_realmode_library targets the program uses.
#
# add_realmode_library(NAME SOURCE... [INCLUDES dir...]) compiles sources the
# same way into a library for such images; INCLUDES are its headers'
# directories, which the programs using it get too.
#
# Every C source goes through the host's preprocessor (with the image's own
# stdint.h, stddef.h and stdarg.h and const and volatile defined away, which
# the compiler does not know), bcc's unproto pass (the compiler proper takes
# K&R C only), bcc-cc1 -0 (8086 code, without its optimiser copt, which
# miscompiles stack adjustments) and as86; ld86 links the flat image at
# offset 0x100 with the start-up of target/ first and the compiler package's
# arithmetic helpers last. Before that, target/check/check_calls.py holds
# each source to C89 and fails the build on any call whose argument the
# dropped prototypes would pass with another size than its parameter's, and
# on any struct passed or returned by value (see the script); after the
# compiler, target/check/check_asm.py fails it on a known miscompile of a
# 32-bit call's result.

# The settings are cache entries so that a project that adds this one as a
# subdirectory sees them when it calls add_realmode_program.
set(realmode_available OFF)
find_program(CCK_BCC_CC1 bcc-cc1 PATHS /usr/lib/bcc NO_DEFAULT_PATH)
find_program(CCK_UNPROTO unproto PATHS /usr/lib/bcc NO_DEFAULT_PATH)
find_program(CCK_AS86 as86)
find_program(CCK_LD86 ld86)
find_program(CCK_AR86 ar86)
find_program(CCK_CHECK_CLANG NAMES clang clang-14)
find_program(CCK_CHECK_PYTHON NAMES python3)
find_file(CCK_BCC_LIBC libc.a PATHS /usr/lib/bcc NO_DEFAULT_PATH)
if(CCK_BCC_CC1 AND CCK_UNPROTO AND CCK_AS86 AND CCK_LD86 AND CCK_AR86 AND CCK_CHECK_CLANG AND CCK_CHECK_PYTHON
   AND CCK_BCC_LIBC AND CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  set(realmode_available ON)
endif()
set(CCK_REALMODE_AVAILABLE ${realmode_available} CACHE INTERNAL "real-mode images can be built")

get_filename_component(realmode_dir ${CMAKE_CURRENT_LIST_DIR}/../target ABSOLUTE)
set(CCK_REALMODE_DIR ${realmode_dir} CACHE INTERNAL "the target side of the real-mode images")
get_filename_component(realmode_project_dir ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(CCK_REALMODE16_INCLUDES
    ${realmode_dir}/include
    ${realmode_project_dir}/controller_runtime/include ${realmode_project_dir}/can_driver/include
    CACHE INTERNAL "the include directories of every 16-bit compile")
set(CCK_REALMODE16_LINK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/RealmodeLink16.cmake CACHE INTERNAL "links a 16-bit image")

# cck_bcc_objects(OUT_VAR DIR SOURCES... INCLUDES dir...): one 16-bit object
# per source in DIR (C through the check, the host preprocessor, unproto,
# bcc-cc1 and as86; .s through as86).
function(cck_bcc_objects out_var dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  set(includes)
  foreach(include ${ARG_INCLUDES} ${CCK_REALMODE16_INCLUDES})
    list(APPEND includes -I${include})
  endforeach()
  set(objects)
  foreach(source ${ARG_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    get_filename_component(name ${source} NAME)
    set(object ${dir}/${name}.o)
    # as86 takes short file names only: it runs in DIR on names without a
    # path.
    if(name MATCHES "\\.s$")
      add_custom_command(OUTPUT ${object}
        COMMAND ${CMAKE_COMMAND} -E copy ${path} ${name}.asm
        COMMAND ${CCK_AS86} -u -w -0 -o ${name}.o ${name}.asm
        DEPENDS ${path}
        WORKING_DIRECTORY ${dir}
        COMMENT "16-bit assembly ${name}"
        VERBATIM)
    else()
      set(stem ${dir}/${name})
      add_custom_command(OUTPUT ${object}
        COMMAND ${CCK_CHECK_PYTHON} ${CCK_REALMODE_DIR}/check/check_calls.py ${CCK_CHECK_CLANG} ${path} -nostdinc ${includes}
                "-DCON_PRINTF_ATTRIBUTE=__attribute__((format(printf, 1, 2)))"
        COMMAND ${CMAKE_C_COMPILER} -E -P -x c -nostdinc ${includes} -Dconst= -Dvolatile= -DNDEBUG
                -MD -MF ${stem}.d -MT ${object} -o ${stem}.i ${path}
        COMMAND ${CCK_UNPROTO} ${stem}.i ${stem}.kr.c
        COMMAND ${CCK_BCC_CC1} -0 -o ${stem}.asm ${stem}.kr.c
        COMMAND ${CCK_CHECK_PYTHON} ${CCK_REALMODE_DIR}/check/check_asm.py ${stem}.asm ${path}
        COMMAND ${CCK_AS86} -u -w -0 -o ${name}.o ${name}.asm
        DEPENDS ${path} ${CCK_REALMODE_DIR}/check/check_calls.py ${CCK_REALMODE_DIR}/check/check_asm.py
        DEPFILE ${stem}.d
        WORKING_DIRECTORY ${dir}
        COMMENT "16-bit C ${name}"
        VERBATIM)
    endif()
    list(APPEND objects ${object})
  endforeach()
  set(${out_var} ${objects} PARENT_SCOPE)
endfunction()

# cck_bcc_library(NAME SOURCES... INCLUDES dir...): an ld86 archive of 16-bit
# objects, target NAME with the properties CCK_ARCHIVE and CCK_INCLUDES (the
# given INCLUDES, for the programs that use it).
function(cck_bcc_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  file(MAKE_DIRECTORY ${dir})
  cck_bcc_objects(objects ${dir} SOURCES ${ARG_SOURCES} INCLUDES ${ARG_INCLUDES})
  set(archive ${CMAKE_CURRENT_BINARY_DIR}/lib${name}.a)
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${archive}
    COMMAND ${CCK_AR86} rc ${archive} ${objects}
    DEPENDS ${objects}
    COMMENT "16-bit library lib${name}.a"
    VERBATIM)
  add_custom_target(${name} DEPENDS ${archive})
  set_target_properties(${name} PROPERTIES CCK_ARCHIVE ${archive} CCK_INCLUDES "${ARG_INCLUDES}")
endfunction()

# The image NAME.com (target NAME_image) of a program: its sources,
# then the LIBRARIES (cck_bcc_library targets), the driver, the runtime, the
# C library of target/ and the compiler's helpers.
function(cck_add_bcc_image name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.image.dir)
  file(MAKE_DIRECTORY ${dir})
  set(libraries ${ARG_LIBRARIES} can_driver_realmode controller_runtime_realmode cck_crt16)
  set(includes ${CMAKE_CURRENT_SOURCE_DIR})
  set(archives)
  foreach(library ${libraries})
    get_target_property(archive ${library} CCK_ARCHIVE)
    list(APPEND archives ${archive})
  endforeach()
  # The program's own libraries' headers (the driver's and the runtime's
  # internals stay theirs).
  foreach(library ${ARG_LIBRARIES})
    get_target_property(library_includes ${library} CCK_INCLUDES)
    if(library_includes)
      list(APPEND includes ${library_includes})
    endif()
  endforeach()
  cck_bcc_objects(objects ${dir} SOURCES ${ARG_SOURCES} INCLUDES ${includes})
  get_target_property(start cck_crt16_startup CCK_START_OBJECT)
  get_target_property(end cck_crt16_startup CCK_END_OBJECT)
  get_target_property(helpers cck_crt16_helpers CCK_ARCHIVE)
  set(image ${CMAKE_CURRENT_BINARY_DIR}/${name}.com)
  set(inputs ${start} ${objects} ${archives} ${helpers} ${end})
  string(REPLACE ";" "|" inputs_arg "${inputs}")
  add_custom_command(OUTPUT ${image}
    COMMAND ${CMAKE_COMMAND} -DLD86=${CCK_LD86} -DOUTPUT=${image} -DMAP=${CMAKE_CURRENT_BINARY_DIR}/${name}.map
            "-DINPUTS=${inputs_arg}" -P ${CCK_REALMODE16_LINK_SCRIPT}
    DEPENDS ${inputs} ${CCK_REALMODE16_LINK_SCRIPT}
    COMMENT "Real-mode image ${name}.com"
    VERBATIM)
  add_custom_target(${name}_image ALL DEPENDS ${image})
  add_dependencies(${name}_image ${libraries} cck_crt16_startup cck_crt16_helpers)
endfunction()

function(add_realmode_library NAME)
  cmake_parse_arguments(ARG "" "" "INCLUDES" ${ARGN})
  if(CCK_REALMODE_AVAILABLE)
    cck_bcc_library(${NAME} SOURCES ${ARG_UNPARSED_ARGUMENTS} INCLUDES ${ARG_INCLUDES})
  endif()
endfunction()

function(add_realmode_program NAME)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  if(NOT ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_realmode_program(${NAME} ...) needs at least one source")
  endif()
  if(CCK_REALMODE_AVAILABLE)
    cck_add_bcc_image(${NAME} SOURCES ${ARG_UNPARSED_ARGUMENTS} LIBRARIES ${ARG_LIBRARIES})
  endif()
endfunction()
