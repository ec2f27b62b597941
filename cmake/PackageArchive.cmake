# add_package_archive(NAME OF LIBRARY HEADERS header... [LINK target...])
#
# The form of the static library LIBRARY that `cmake --install` puts into the
# prefix: its sources compiled once more, without link-time optimisation, and
# joined into one relocatable object in which every external name but those
# the public HEADERS declare is made local. A user's program meets only the
# declared names and may call its own globals and routines what it likes (a
# CanState or CanIsr of its own links). LIBRARY itself stays as it is: its
# tests reach its internals, and the tree's board programs keep the link-time
# inlining of the board's services into the driver.
# The archive has LIBRARY's file name and is exported under LIBRARY's name,
# linking LINK (the package forms of the libraries LIBRARY links).
set(CCK_PACKAGE_ARCHIVE_DIR ${CMAKE_CURRENT_LIST_DIR})

function(add_package_archive NAME)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OF" "HEADERS;LINK")
  get_target_property(sources ${ARG_OF} SOURCES)
  get_target_property(includes ${ARG_OF} INCLUDE_DIRECTORIES)
  get_target_property(interface_includes ${ARG_OF} INTERFACE_INCLUDE_DIRECTORIES)
  get_target_property(links ${ARG_OF} LINK_LIBRARIES)

  add_library(${NAME}_objects OBJECT ${sources})
  target_include_directories(${NAME}_objects PRIVATE ${includes})
  target_link_libraries(${NAME}_objects PRIVATE ${links})
  set_target_properties(${NAME}_objects PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/package)
  set(names ${dir}/${ARG_OF}.names)
  set(joined ${dir}/${ARG_OF}.joined.o)
  set(object ${dir}/${ARG_OF}.o)
  list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_custom_command(OUTPUT ${names}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${names} "-DHEADERS=${ARG_HEADERS}"
            -P ${CCK_PACKAGE_ARCHIVE_DIR}/write_declared_names.cmake
    DEPENDS ${ARG_HEADERS} ${CCK_PACKAGE_ARCHIVE_DIR}/write_declared_names.cmake
            ${CCK_PACKAGE_ARCHIVE_DIR}/DeclaredNames.cmake
    COMMENT "Names declared by the public headers of ${ARG_OF}"
    VERBATIM)
  add_custom_command(OUTPUT ${object}
    COMMAND ${CMAKE_LINKER} -r -o ${joined} $<TARGET_OBJECTS:${NAME}_objects>
    COMMAND ${CMAKE_OBJCOPY} --keep-global-symbols=${names} ${joined} ${object}
    DEPENDS ${NAME}_objects $<TARGET_OBJECTS:${NAME}_objects> ${names}
    COMMENT "${ARG_OF} as one object, external only by its declared names"
    COMMAND_EXPAND_LISTS VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

  add_library(${NAME} STATIC ${object})
  set_target_properties(${NAME} PROPERTIES
    OUTPUT_NAME ${ARG_OF} EXPORT_NAME ${ARG_OF} ARCHIVE_OUTPUT_DIRECTORY ${dir} LINKER_LANGUAGE C
    INTERFACE_INCLUDE_DIRECTORIES "${interface_includes}")
  # As LIBRARY: the sanitizers' link options go with its instrumented code.
  target_link_libraries(${NAME} PUBLIC ${ARG_LINK} PRIVATE cck_build_flags)
endfunction()
