# add_board_program(NAME SOURCE...)
#
# Builds a program for the virtual board. The program keeps its own `int main()`
# (no arguments, as on the controller); the board owns the process entry: it
# parses the board options, sets the board up and then calls the program's main.
# The entry is taken over at link time (the linker's --wrap of main), so the
# program's sources need nothing board-specific.
#
# The same function serves this project's own tree and an installed package
# (find_package(cck)): it names the libraries by their cck:: targets.
function(add_board_program NAME)
  if(ARGC LESS 2)
    message(FATAL_ERROR "add_board_program(${NAME} ...) needs at least one source")
  endif()
  add_executable(${NAME} ${ARGN})
  target_link_libraries(${NAME} PRIVATE cck::can_driver cck::controller_runtime cck::virtual_board_entry cck::sanitize)
  target_link_options(${NAME} PRIVATE "LINKER:--wrap=main")
endfunction()
