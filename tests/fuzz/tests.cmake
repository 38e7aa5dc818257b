# The fuzz entry points, built without libFuzzer: each replays its committed
# corpus (hand-made seeds and every crasher found so far) as a plain test.
# scripts/fuzz builds the same entry points with libFuzzer and clang.
if(NOT WIN32)
  foreach(_target wire json manifest minisign address)
    add_executable(fuzz_${_target}_replay fuzz/${_target}_fuzz.cpp fuzz/replay_main.cpp)
    target_link_libraries(fuzz_${_target}_replay PRIVATE nimbra_main)
    target_include_directories(fuzz_${_target}_replay PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}")
    add_test(NAME fuzz.${_target}_corpus
             COMMAND fuzz_${_target}_replay "${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${_target}")
  endforeach()
endif()
