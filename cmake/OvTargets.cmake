# Shared target settings: warnings as errors, sanitizers, and where programs land.

# Headers are included by their path from the repository root ("ov_core/models.hpp"), but a
# target sees only the headers of the components it links, never the whole tree: the build
# gives each target an include folder of its own holding one link, to its component's folder
# under that path. A component whose folder has an include/ folder (the server's layers)
# publishes only what lies there; the rest of its headers are private to it.
function(ov_settings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  get_target_property(type ${target} TYPE)
  set(scope PRIVATE)
  if(type STREQUAL "STATIC_LIBRARY")
    set(scope PUBLIC)
  endif()
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} ${scope} ${CMAKE_CURRENT_SOURCE_DIR}/include)
  else()
    file(RELATIVE_PATH component ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(root ${PROJECT_BINARY_DIR}/include/${target})
    get_filename_component(parent ${root}/${component} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT EXISTS ${root}/${component})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${component} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
  endif()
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

# GCC 12 at -O3 (the bench and package builds) warns falsely of overlapping copies inside
# std::char_traits, inlined from std::string's operator+ (-Wrestrict, GCC bug 105329); with
# warnings as errors that stops the build. ov_without_false_restrict(<source>...) silences that
# warning for the sources where it fires, and only with that compiler, so it still warns
# everywhere else.
function(ov_without_false_restrict)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-restrict)
  endif()
endfunction()

# Sources that include Boost.Asio: its fenced blocks call std::atomic_thread_fence, which g++
# warns ThreadSanitizer does not see (-Wtsan); with warnings as errors that stops the TSan build.
# Asio's own synchronisation is what TSan checks there, so the warning is silenced for them alone.
function(ov_asio_sources)
  if(OV_SANITIZE STREQUAL "thread")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-tsan)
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

# Every test carries CTest labels saying what it needs, so that a run can pick the kinds it has
# time and means for (`ctest -L unit`): unit (in-process, no display, browser or server process:
# the quick run), server (starts a real ov-server), desktop (an X11 or Wayland session: Xvfb,
# sway, KWin, GNOME, a tray), browser, sync (Syncthing), fuzz (fuzz corpus replays) and win32
# (the Win32 files through the cross compiler). A test that needs two things has both labels.
#
# ov_test_labels(<test>... LABELS <label>...) labels tests added with add_test().
function(ov_test_labels)
  cmake_parse_arguments(L "" "" "LABELS" ${ARGN})
  set_tests_properties(${L_UNPARSED_ARGUMENTS} PROPERTIES LABELS "${L_LABELS}")
endfunction()

# One GoogleTest executable per component, registered with CTest. Test programs stay out of
# build/bin/ so that the module manager never mistakes them for modules.
#
# ov_tests(<target> [SINGLE_THREADED] SOURCES <file>... LIBS <lib>...
#          [SERVER <pattern>...] [DESKTOP <pattern>...] [SINGLE_THREADED_TESTS <pattern>...])
#
# Tests are unit tests unless a pattern (Suite.Name, with '*' and '?' as in --gtest_filter)
# names them as starting an ov-server (SERVER) or a desktop session (DESKTOP). SINGLE_THREADED
# marks an executable whose code starts no thread and shares nothing between threads,
# SINGLE_THREADED_TESTS such tests in an executable of threaded code: ThreadSanitizer has
# nothing to look at there, so the TSan build leaves them out (the code is still checked under
# TSan where threaded tests use it).
function(ov_tests target)
  cmake_parse_arguments(T "SINGLE_THREADED" "" "SOURCES;LIBS;SERVER;DESKTOP;SINGLE_THREADED_TESTS"
                        ${ARGN})
  if(T_SINGLE_THREADED AND OV_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  ov_settings(${target})
  target_link_libraries(${target} PRIVATE ${T_LIBS} ov_test_main GTest::gmock)
  set(filter)
  if(T_SINGLE_THREADED_TESTS AND OV_SANITIZE STREQUAL "thread")
    set(patterns)
    foreach(pattern IN LISTS T_SINGLE_THREADED_TESTS)
      list(APPEND patterns ${pattern} */${pattern} ${pattern}/* */${pattern}/*)
    endforeach()
    list(JOIN patterns ":" filter)
    set(filter TEST_FILTER "-${filter}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${filter}
                       PROPERTIES ENVIRONMENT "OV_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
  add_dependencies(ov_test_programs ${target})

  # The labels are given when CTest reads the discovered names (the <target>_TESTS list), by a
  # script run after the discovery's own (cmake/OvTestLabels.cmake). The patterns go to it as
  # regular expressions over CTest's names, where an instantiated suite has a "Prefix/" and a
  # value a "/<value>" around the name.
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  set(text "set(ov_target ${target})\nset(ov_tests \"\${${target}_TESTS}\")\n")
  foreach(kind SERVER DESKTOP)
    set(regexes)
    foreach(pattern IN LISTS T_${kind})
      if(NOT pattern MATCHES "^[A-Za-z0-9_.*?]+$")
        message(FATAL_ERROR "ov_tests(${target}): '${pattern}' is not a test name pattern")
      endif()
      string(REPLACE "." "[.]" regex "${pattern}")
      string(REPLACE "*" ".*" regex "${regex}")
      string(REPLACE "?" "." regex "${regex}")
      list(APPEND regexes "^([^/]*/)?${regex}(/.*)?$")
    endforeach()
    string(TOLOWER ${kind} label)
    string(APPEND text "set(ov_${label}_patterns [==[${T_${kind}}]==])\n"
                       "set(ov_${label}_regexes [==[${regexes}]==])\n")
  endforeach()
  # The TSan build's discovery leaves tests out, so only the others check that every pattern
  # still names a test.
  if(OV_SANITIZE STREQUAL "thread")
    string(APPEND text "set(ov_check_patterns OFF)\n")
  else()
    string(APPEND text "set(ov_check_patterns ON)\n")
  endif()
  string(APPEND text "include(\"${PROJECT_SOURCE_DIR}/cmake/OvTestLabels.cmake\")\n")
  file(WRITE ${file} "${text}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# A man page of section 1, compressed at build time as Debian ships them, and installed
# (OPTIONAL, as the programs: a build that made only some targets still installs).
function(ov_man_page page)
  get_filename_component(name ${page} NAME)
  set(dir ${PROJECT_BINARY_DIR}/share/man/man1)
  set(out ${dir}/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${CMAKE_CURRENT_SOURCE_DIR}/${page} ${out}
    DEPENDS ${page} VERBATIM)
  add_custom_target(man_${name} ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION share/man/man1 OPTIONAL)
endfunction()

# Installs `template` (a *.in file) into `destination` below the prefix, configured at install
# time, when the prefix (also one given to `cmake --install --prefix`) is known: @bindir@ is
# the prefix's bin/. `destination` may name ${user_unit_dir}, where systemd looks for user units
# of that prefix: lib/systemd/user below /usr, share/systemd/user below any other
# (~/.local/share/systemd/user, /usr/local/share/systemd/user).
function(ov_install_configured template destination)
  get_filename_component(file ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" file ${file})
  install(CODE "
    set(bindir \"\${CMAKE_INSTALL_PREFIX}/bin\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(user_unit_dir lib/systemd/user)
    else()
      set(user_unit_dir share/systemd/user)
    endif()
    set(target \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${file}\")
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/${template}\" \"\${target}\" @ONLY)
    message(STATUS \"Installing: \${target}\")
  ")
endfunction()
