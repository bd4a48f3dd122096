# Writes one browser's build of the extension into OUT: the shared files, the icon, and the
# manifest made of manifest.json (VERSION filled in) with the browser's own members from
# manifest.<VARIANT>.json added at the top level.
# Firefox's files are also zipped into firefox.xpi beside its folder.
# In: SOURCE (this folder), OUT, VARIANT (chromium or firefox), VERSION, ICON, FILES.
file(READ "${SOURCE}/manifest.json" manifest)
string(REPLACE "@OV_VERSION@" "${VERSION}" manifest "${manifest}")
file(READ "${SOURCE}/manifest.${VARIANT}.json" extra)
string(JSON count LENGTH "${extra}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON key MEMBER "${extra}" ${i})
  string(JSON value GET "${extra}" "${key}")
  string(JSON type TYPE "${extra}" "${key}")
  if(type STREQUAL "STRING")
    set(value "\"${value}\"")
  endif()
  string(JSON manifest SET "${manifest}" "${key}" "${value}")
endforeach()
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
foreach(f IN LISTS FILES)
  file(COPY "${SOURCE}/${f}" DESTINATION "${OUT}")
endforeach()
file(COPY_FILE "${ICON}" "${OUT}/icon.png")
file(WRITE "${OUT}/manifest.json" "${manifest}\n")
# Firefox installs an add-on for good only from a file: the same files zipped, beside the folder.
if(VARIANT STREQUAL "firefox")
  file(GLOB packed RELATIVE "${OUT}" "${OUT}/*")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUT}.xpi" --format=zip ${packed}
                  WORKING_DIRECTORY "${OUT}" COMMAND_ERROR_IS_FATAL ANY)
endif()
