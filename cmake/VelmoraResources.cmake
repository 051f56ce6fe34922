# The packages the desktop app ships, packed from the ARM builds: the device
# plugin as velmora.zip and the maker's plugins with their manifest, in
# ${VELMORA_PACKED_DIR}. The x86_64 build cannot compile them itself, so it
# reads the libraries from the arm32 and arm64 build folders (build those
# presets first: scripts/test does). Without both, nothing is packed: the
# source manifest stands in and the app has no device plugin package.
#
# Sets VELMORA_PACKED (TRUE or FALSE), VELMORA_PACKED_DIR, VELMORA_PACKED_FILES
# (paths relative to it) and, when packed, the target velmora_packed_resources.
set(VELMORA_ARM32_BUILD ${PROJECT_SOURCE_DIR}/build/arm32 CACHE PATH
    "The arm32 build whose libraries the desktop's packages carry (empty: pack nothing)")
set(VELMORA_ARM64_BUILD ${PROJECT_SOURCE_DIR}/build/arm64 CACHE PATH
    "The arm64 build whose libraries the desktop's packages carry (empty: pack nothing)")

set(VELMORA_PACKED FALSE)
set(VELMORA_PACKED_DIR ${CMAKE_BINARY_DIR}/desktop/packed)
set(VELMORA_PACKED_FILES)
set(packed_template ${PROJECT_SOURCE_DIR}/desktop/resources/olvo-plugins/manifest.json)
find_program(VELMORA_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(packed_libraries)
set(packed_missing)
set(packed_inputs)
if(VELMORA_PYTHON3)
  execute_process(COMMAND ${VELMORA_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/pack_resources.py --libraries
                  OUTPUT_VARIABLE packed_libraries OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" packed_libraries "${packed_libraries}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pack_resources.py)
endif()
foreach(build IN ITEMS "${VELMORA_ARM32_BUILD}" "${VELMORA_ARM64_BUILD}")
  foreach(library IN LISTS packed_libraries)
    if(NOT build)
      list(APPEND packed_missing "VELMORA_ARM32_BUILD or VELMORA_ARM64_BUILD is empty")
      break()
    elseif(EXISTS "${build}/${library}")
      list(APPEND packed_inputs "${build}/${library}")
    else()
      list(APPEND packed_missing "no ${build}/${library}")
    endif()
  endforeach()
endforeach()

if(NOT VELMORA_PYTHON3)
  message(STATUS "desktop: not packing the included packages (no python3)")
elseif(packed_missing)
  list(GET packed_missing 0 first_missing)
  message(STATUS "desktop: not packing the included packages (${first_missing}; "
                 "build the arm32 and arm64 presets first)")
else()
  set(VELMORA_PACKED TRUE)
  message(STATUS "desktop: packing the included packages from ${VELMORA_ARM32_BUILD} and ${VELMORA_ARM64_BUILD}")
  # The device plugin's screen layout and pages, as the arm32 build copied them.
  file(GLOB_RECURSE packed_extras CONFIGURE_DEPENDS
       "${VELMORA_ARM32_BUILD}/device/plugin/OLVOMPC - VST - Velmora/Plugin Skins/*"
       "${VELMORA_ARM32_BUILD}/device/plugin/OLVOMPC - VST - Velmora/Content/*")
  file(READ ${packed_template} template_text)
  string(JSON package_count LENGTH "${template_text}" packages)
  math(EXPR last "${package_count} - 1")
  list(APPEND VELMORA_PACKED_FILES velmora.zip olvo-plugins/manifest.json)
  foreach(i RANGE ${last})
    string(JSON file GET "${template_text}" packages ${i} file)
    list(APPEND VELMORA_PACKED_FILES olvo-plugins/${file})
  endforeach()
  list(TRANSFORM VELMORA_PACKED_FILES PREPEND ${VELMORA_PACKED_DIR}/ OUTPUT_VARIABLE packed_outputs)
  add_custom_command(OUTPUT ${packed_outputs}
    COMMAND ${VELMORA_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/pack_resources.py ${VELMORA_ARM32_BUILD}
            ${VELMORA_ARM64_BUILD} ${packed_template} ${PROJECT_VERSION} ${VELMORA_PACKED_DIR}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/pack_resources.py ${packed_template} ${packed_inputs} ${packed_extras}
    COMMENT "Packing the device plugin and the Olvo Plugins from the ARM builds"
    VERBATIM)
  add_custom_target(velmora_packed_resources DEPENDS ${packed_outputs})
endif()
