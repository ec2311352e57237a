# Build-time signing with velmora-codesign and the test PKI it generates (tools/codesign).
# Nothing here holds a key: the PKI is made in the build folder and never committed.
set(VELMORA_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/test-pki)

# velmora_signed_executable(<target> SOURCE <executable target> OUTPUT <path>
#                           IDENTIFIER <id> [IDENTITY <test PKI identity>])
# A signed copy of the executable at OUTPUT, made whenever it or the tool changes.
function(velmora_signed_executable name)
  cmake_parse_arguments(S "" "SOURCE;OUTPUT;IDENTIFIER;IDENTITY" "" ${ARGN})
  if(NOT S_IDENTITY)
    set(S_IDENTITY developer)
  endif()
  get_filename_component(folder ${S_OUTPUT} DIRECTORY)
  add_custom_command(
    OUTPUT ${S_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${S_SOURCE}> ${S_OUTPUT}
    COMMAND velmora-codesign sign --key ${VELMORA_TEST_PKI_DIR}/${S_IDENTITY}.key
            --chain ${VELMORA_TEST_PKI_DIR}/${S_IDENTITY}.chain.pem
            --identifier ${S_IDENTIFIER} ${S_OUTPUT}
    DEPENDS ${S_SOURCE} velmora-codesign velmora_test_pki
    COMMENT "Signing ${S_OUTPUT} as ${S_IDENTIFIER}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${S_OUTPUT})
endfunction()

# velmora_signed_bundle(<target> OUT <bundle folder> EXECUTABLE <executable target>
#                       IDENTIFIER <id> VERSION <release version> [ENTRY <name>]
#                       [NAME <display name>] [IDENTITY <test PKI identity>]
#                       [RESOURCES <source>=<path under Contents/Resources> ...])
# Lays the executable out as a product bundle with its Info.plist and signs it.
function(velmora_signed_bundle name)
  cmake_parse_arguments(B "" "OUT;EXECUTABLE;IDENTIFIER;VERSION;ENTRY;NAME;IDENTITY" "RESOURCES"
                        ${ARGN})
  if(NOT B_IDENTITY)
    set(B_IDENTITY developer)
  endif()
  if(NOT B_ENTRY)
    set(B_ENTRY Velmora)
  endif()
  if(NOT B_NAME)
    set(B_NAME Velmora)
  endif()
  set(resources)
  set(resource_files)
  foreach(resource IN LISTS B_RESOURCES)
    list(APPEND resources --resource ${resource})
    string(REGEX REPLACE "=.*" "" source ${resource})
    list(APPEND resource_files ${source})
  endforeach()
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND velmora-codesign bundle --out ${B_OUT} --executable $<TARGET_FILE:${B_EXECUTABLE}>
            --identifier ${B_IDENTIFIER} --version ${B_VERSION} --entry ${B_ENTRY}
            --name ${B_NAME} --key ${VELMORA_TEST_PKI_DIR}/${B_IDENTITY}.key
            --chain ${VELMORA_TEST_PKI_DIR}/${B_IDENTITY}.chain.pem ${resources}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${B_EXECUTABLE} velmora-codesign velmora_test_pki ${resource_files}
    COMMENT "Laying out and signing ${B_OUT}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${stamp})
endfunction()
