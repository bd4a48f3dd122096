# Run by CTest after a GoogleTest executable's tests are discovered (see ov_tests in
# OvTargets.cmake): labels each test server and/or desktop as its patterns say, unit otherwise,
# and tells the test's process its labels (OV_TEST_LABELS), so that the test support refuses to
# start an ov-server or a desktop session in a test not labelled for it. A mislabelled test then
# fails instead of slowing down the quick run unnoticed.
#
# In: ov_target, ov_tests (the discovered names), ov_<label>_patterns and ov_<label>_regexes
# for server and desktop, ov_check_patterns.

if(ov_check_patterns)
  # A renamed suite must not turn into a unit test unnoticed: every pattern names a test.
  foreach(label server desktop)
    foreach(pattern regex IN ZIP_LISTS ov_${label}_patterns ov_${label}_regexes)
      set(found FALSE)
      foreach(test IN LISTS ov_tests)
        if(test MATCHES "${regex}")
          set(found TRUE)
          break()
        endif()
      endforeach()
      if(NOT found)
        message(FATAL_ERROR "${ov_target}: no test is named like the ${label} pattern ${pattern}")
      endif()
    endforeach()
  endforeach()
endif()

foreach(test IN LISTS ov_tests)
  set(labels)
  foreach(label server desktop)
    foreach(regex IN LISTS ov_${label}_regexes)
      if(test MATCHES "${regex}")
        list(APPEND labels ${label})
        break()
      endif()
    endforeach()
  endforeach()
  if(NOT labels)
    set(labels unit)
  endif()
  string(REPLACE ";" "," names "${labels}")
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}"
                       ENVIRONMENT_MODIFICATION "OV_TEST_LABELS=set:${names}")
endforeach()
