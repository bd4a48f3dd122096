# Shared target settings: warnings as errors, sanitizers, and where programs land.

function(ov_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  if(OV_SANITIZE STREQUAL "address")
    target_compile_options(${target} PUBLIC -fsanitize=address,undefined -fno-omit-frame-pointer
                                            -fno-sanitize-recover=undefined)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(OV_SANITIZE STREQUAL "thread")
    target_compile_options(${target} PUBLIC -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=thread)
  elseif(NOT OV_SANITIZE STREQUAL "")
    message(FATAL_ERROR "OV_SANITIZE must be empty, 'address' or 'thread'")
  endif()
endfunction()

# A component library (static).
function(ov_library target)
  add_library(${target} STATIC ${ARGN})
  ov_settings(${target})
endfunction()

# A suite program: lands in build/bin/ beside its sibling modules.
function(ov_program target)
  add_executable(${target} ${ARGN})
  ov_settings(${target})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# One GoogleTest executable per component, registered with CTest. Test programs stay out of
# build/bin/ so that the module manager never mistakes them for modules.
function(ov_tests target)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  ov_settings(${target})
  target_link_libraries(${target} PRIVATE ${T_LIBS} ov_test_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "OV_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
endfunction()
