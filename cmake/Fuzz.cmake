# add_fuzz_target(NAME SOURCE CORPUS_DIR [LIBS...])
#
# SOURCE defines LLVMFuzzerTestOneInput for one parser. Every build gets
# NAME_corpus, which feeds each file of CORPUS_DIR through the parser once, and a
# test that runs it, so the seeds and every crash found so far stay fixed. With
# clang and CCK_FUZZ on, NAME is also a libFuzzer binary for fuzzing at length:
#   ./build-fuzz/tests/fuzz/NAME -max_total_time=600 CORPUS_DIR
function(add_fuzz_target NAME SOURCE CORPUS_DIR)
  set(libs ${ARGN})
  add_executable(${NAME}_corpus ${SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus_main.cpp)
  target_link_libraries(${NAME}_corpus PRIVATE ${libs} cck_build_flags)
  add_test(NAME fuzz_corpus.${NAME} COMMAND ${NAME}_corpus ${CORPUS_DIR})
  if(CCK_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      message(FATAL_ERROR "CCK_FUZZ needs clang (the fuzz preset sets it)")
    endif()
    add_executable(${NAME} ${SOURCE})
    target_compile_options(${NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${NAME} PRIVATE ${libs} cck_build_flags)
  endif()
endfunction()
