# QS_FUZZ: coverage-guided fuzzing (`make fuzz`). Every library is instrumented for libFuzzer and built
# with AddressSanitizer and UndefinedBehaviorSanitizer, so what a target reaches past its reader is
# guided and checked too; only the fuzz programs link libFuzzer's driver. Needs clang (clang-16).
# vptr stays off for the reason cmake/Sanitizers.cmake gives.
option(QS_FUZZ "Build the fuzz targets of fuzz/ (clang only)" OFF)
if(QS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QS_FUZZ needs clang (CXX=clang++-16), not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # a report must end the input's run, or libFuzzer never keeps the input
  set(QS_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all)
  add_compile_options(-fsanitize=fuzzer-no-link ${QS_FUZZ_SANITIZERS} -fno-omit-frame-pointer -O1 -g1
    -Wno-unknown-warning-option)
  add_link_options(${QS_FUZZ_SANITIZERS})
  # ThreadSanitizer can't be combined with AddressSanitizer
  set(QS_AUDIO_TSAN OFF CACHE BOOL "Build the audio engine's ThreadSanitizer test" FORCE)
endif()
