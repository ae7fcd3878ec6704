# One static library per engine module, its sources globbed so that adding a
# file never means editing a list. Tests live in <module>/tests:
#   tests/*_test.cpp          -> <target>_tests, label "unit"
#   tests/<label>/*_test.cpp  -> <target>_<label>_tests, label "<label>"
# A labelled binary needs a real component (keyring, netns, sshd, ...) that
# the test command provides.

function(kelvo_engine_module target dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()  # a module folder that holds no code yet
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARGN})
  set_property(GLOBAL APPEND PROPERTY KELVO_ENGINE_LIBS ${target})
  if(KELVO_TESTS)
    kelvo_module_tests(${target} ${dir})
  endif()
endfunction()

function(kelvo_add_test_binary name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kelvo_testing)
  target_precompile_headers(${name} REUSE_FROM kelvo_testing)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

function(kelvo_module_tests target dir)
  file(GLOB unit CONFIGURE_DEPENDS ${dir}/tests/*_test.cpp)
  if(unit)
    kelvo_add_test_binary(${target}_tests unit ${unit})
    target_link_libraries(${target}_tests PRIVATE ${target})
  endif()
  file(GLOB subdirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/tests/*)
  foreach(sub ${subdirs})
    if(IS_DIRECTORY ${sub})
      get_filename_component(label ${sub} NAME)
      file(GLOB labelled CONFIGURE_DEPENDS ${sub}/*_test.cpp)
      if(labelled)
        kelvo_add_test_binary(${target}_${label}_tests ${label} ${labelled})
        target_link_libraries(${target}_${label}_tests PRIVATE ${target})
      endif()
    endif()
  endforeach()
endfunction()
