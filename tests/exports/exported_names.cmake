# Every external name the driver's and the runtime's static libraries define
# must be declared by their public headers: a function they declare or an
# object they declare extern (a name a comment mentions does not count), so
# that a program's own globals and routines never meet a library name at link
# time.
#   cmake -DNM=... -DLIBRARIES="a;b" -DHEADERS="h1;h2" [-DPREFIXED=ON] [-DREFERENCE="a;b"] -P exported_names.cmake
# PREFIXED: a name with one of the libraries' own prefixes (Can, Sys, Con, Tmr,
# Tick, Sw, Hw and a capital) passes as well; that is for the libraries in the
# tree, whose tests reach their internals. The installed ones have no such
# excuse.
# REFERENCE: the same libraries as built in the tree; every declared name one
# of them defines must be defined by LIBRARIES too (nothing declared was made
# local).
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DeclaredNames.cmake)
cck_declared_names(declared ${HEADERS})
if(NOT declared)
  message(FATAL_ERROR "no declared names in ${HEADERS}")
endif()

# The defined external names of the archives in LIST.
function(defined_names out)
  set(names)
  foreach(library ${ARGN})
    execute_process(COMMAND "${NM}" -g --defined-only "${library}"
                    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${NM} failed on ${library}")
    endif()
    string(REGEX MATCHALL "[0-9a-fA-F]+ [A-TV-Z] [A-Za-z_.$][A-Za-z0-9_.$]*" entries "${listing}")
    foreach(entry ${entries})
      string(REGEX REPLACE "^[0-9a-fA-F]+ [A-Z] " "" name "${entry}")
      list(APPEND names "${name}")
    endforeach()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

defined_names(names ${LIBRARIES})
list(LENGTH names count)
if(count EQUAL 0)
  message(FATAL_ERROR "no defined external names found in ${LIBRARIES}")
endif()
set(stray)
foreach(name ${names})
  list(FIND declared "${name}" found)
  if(found EQUAL -1 AND NOT (PREFIXED AND name MATCHES "^(Can|Sys|Con|Tmr|Tick|Sw|Hw)[A-Z]"))
    list(APPEND stray "${name}")
  endif()
endforeach()
if(stray)
  list(REMOVE_DUPLICATES stray)
  list(JOIN stray " " stray_text)
  if(PREFIXED)
    message(FATAL_ERROR "external names neither declared by a public header nor prefixed: ${stray_text}")
  endif()
  message(FATAL_ERROR "external names no public header declares: ${stray_text}")
endif()

if(REFERENCE)
  defined_names(reference ${REFERENCE})
  set(missing)
  foreach(name ${reference})
    list(FIND declared "${name}" is_declared)
    list(FIND names "${name}" found)
    if(NOT is_declared EQUAL -1 AND found EQUAL -1)
      list(APPEND missing "${name}")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " " missing_text)
    message(FATAL_ERROR "declared names the libraries in the tree define but these do not: ${missing_text}")
  endif()
endif()
if(PREFIXED)
  message(STATUS "${count} external names, each declared or prefixed")
else()
  message(STATUS "${count} external names, each declared")
endif()
