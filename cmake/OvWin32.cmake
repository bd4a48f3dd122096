# Win32 binding files: compiled into their target on Windows. Elsewhere, when the MinGW-w64
# cross compiler is installed, each one becomes a CTest check that compiles it against the real
# Win32 headers, so the code this machine cannot run still has to match the API it calls.

if(NOT WIN32 AND OV_BUILD_TESTS AND OV_SANITIZE STREQUAL "")
  find_program(OV_MINGW_CXX x86_64-w64-mingw32-g++)
endif()

if(OV_MINGW_CXX)
  # Our headers include header-only libraries from the host's include folder, which cannot go on
  # the cross compiler's path whole (it would find glibc's headers there): a folder of links to
  # just those libraries stands in for it.
  set(OV_WIN32_INCLUDE ${PROJECT_BINARY_DIR}/win32-include)
  find_path(OV_NLOHMANN_INCLUDE nlohmann/json.hpp REQUIRED)
  find_path(OV_TOML11_INCLUDE toml.hpp REQUIRED)
  file(MAKE_DIRECTORY ${OV_WIN32_INCLUDE})
  file(CREATE_LINK ${OV_NLOHMANN_INCLUDE}/nlohmann ${OV_WIN32_INCLUDE}/nlohmann SYMBOLIC)
  file(CREATE_LINK ${OV_TOML11_INCLUDE}/toml.hpp ${OV_WIN32_INCLUDE}/toml.hpp SYMBOLIC)
  file(CREATE_LINK ${OV_TOML11_INCLUDE}/toml ${OV_WIN32_INCLUDE}/toml SYMBOLIC)
endif()

# ov_win32_sources(<target> <file>...): the Win32 files of a target. Each file gets the test
# "win32_syntax.<path from the repository root>". Only the plain build registers them: the
# sanitizer builds would compile the same files again for nothing.
function(ov_win32_sources target)
  if(WIN32)
    target_sources(${target} PRIVATE ${ARGN})
    return()
  endif()
  if(NOT OV_MINGW_CXX)
    return()
  endif()
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               OUTPUT_VARIABLE source)
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE name)
    add_test(NAME win32_syntax.${name}
             COMMAND ${OV_MINGW_CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
                     -I${PROJECT_SOURCE_DIR} -isystem ${OV_WIN32_INCLUDE} ${source})
    # A compiler run of seconds to tens of seconds, not a unit test: a label of its own keeps it
    # out of the quick run.
    ov_test_labels(win32_syntax.${name} LABELS win32)
  endforeach()
endfunction()
