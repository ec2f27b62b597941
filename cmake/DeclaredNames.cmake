# cck_declared_names(OUT HEADER...)
#
# Sets OUT to the external names that C headers declare: the functions they
# declare and the objects they declare extern. Comments and preprocessor lines
# do not count, so a name a comment mentions or a macro is not declared.
function(cck_declared_names out)
  set(names)
  foreach(header ${ARGN})
    file(READ "${header}" text)
    # Comments, preprocessor lines and the extern "C" for C++ go first.
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" " " text "${text}")
    string(REGEX REPLACE "//[^\n]*" " " text "${text}")
    string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
    string(REGEX REPLACE "extern[ \t\r\n]*\"C\"" " " text "${text}")
    # Functions: a name followed by its parameter list (a type name before a
    # parenthesised declarator, as in a pointer-to-function typedef, is a
    # keyword or a typedef's type and is left out below).
    string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*[ \t\r\n]*\\(" calls "${text}")
    foreach(call ${calls})
      string(REGEX REPLACE "[ \t\r\n]*\\($" "" name "${call}")
      list(APPEND names "${name}")
    endforeach()
    # Objects: the last name of an extern declaration, an array's bound aside.
    string(REGEX MATCHALL "extern[ \t\r\n][^;(){}]*;" objects "${text}")
    foreach(object ${objects})
      string(REGEX REPLACE "[ \t\r\n]*(\\[[^]]*\\])?[ \t\r\n]*;$" "" object "${object}")
      string(REGEX MATCH "[A-Za-z_][A-Za-z0-9_]*$" name "${object}")
      list(APPEND names "${name}")
    endforeach()
  endforeach()
  set(keywords void char short int long float double signed unsigned const volatile struct union enum
               typedef sizeof return if while for switch)
  list(REMOVE_ITEM names ${keywords})
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()
