# The fuzzing configuration (KELVO_FUZZ=ON, clang only): every engine
# library is built with the fuzzer's coverage hooks and ASan + UBSan, so the
# targets in fuzz/ see faults anywhere below the decoder they feed. UBSan
# stops at the first report: a report that only prints would pass as clean.
# Its "function" check is left out: clang 14 cannot place its prologue data
# on a coroutine's split parts ("Cannot represent a difference across sections").
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KELVO_FUZZ needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-14")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
