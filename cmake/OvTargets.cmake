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
# build/bin/ so that the module manager never mistakes them for modules. SINGLE_THREADED marks
# tests of code that starts no thread and shares nothing between threads: ThreadSanitizer has
# nothing to look at there, so the TSan build leaves them out (the code is still checked under
# TSan where threaded components use it).
function(ov_tests target)
  cmake_parse_arguments(T "SINGLE_THREADED" "" "SOURCES;LIBS" ${ARGN})
  if(T_SINGLE_THREADED AND OV_SANITIZE STREQUAL "thread")
    return()
  endif()
  add_executable(${target} ${T_SOURCES})
  ov_settings(${target})
  target_link_libraries(${target} PRIVATE ${T_LIBS} ov_test_main GTest::gmock)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "OV_TEST_TMP=${PROJECT_BINARY_DIR}/test-tmp")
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
