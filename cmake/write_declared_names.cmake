# Writes the names the public headers declare, one a line, for objcopy's
# --keep-global-symbols:
#   cmake -DOUTPUT=FILE -DHEADERS="h1;h2" -P write_declared_names.cmake
include(${CMAKE_CURRENT_LIST_DIR}/DeclaredNames.cmake)
cck_declared_names(names ${HEADERS})
if(NOT names)
  message(FATAL_ERROR "no declared names in ${HEADERS}")
endif()
list(JOIN names "\n" text)
file(WRITE "${OUTPUT}" "${text}\n")
