# Helpers that keep every subsystem's CMakeLists.txt short and alike.
include(GoogleTest)

# velmora_library(<name> SOURCES ... [DEPS ...] [GUI])
# A static library of one subsystem; GUI libraries link the toolkit's GUI part.
function(velmora_library name)
  cmake_parse_arguments(L "GUI" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  if(L_GUI)
    target_link_libraries(${name} PUBLIC wx_gui)
  else()
    target_link_libraries(${name} PUBLIC wx_base)
    target_compile_definitions(${name} PRIVATE wxUSE_GUI=0)
  endif()
  target_link_libraries(${name} PUBLIC ${L_DEPS})
endfunction()

# velmora_test(<name> SOURCES ... [LIBS ...] [DISPLAY] [GUI_MAIN])
# One GoogleTest executable; every test case becomes a ctest test. DISPLAY runs it under
# its own Xvfb server; GUI_MAIN initialises the GUI toolkit instead of the console one.
function(velmora_test name)
  cmake_parse_arguments(T "DISPLAY;GUI_MAIN" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_GUI_MAIN)
    target_link_libraries(${name} PRIVATE velmora_test_gui_main)
  else()
    target_link_libraries(${name} PRIVATE velmora_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_DISPLAY)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/support/with_display")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# velmora_subsystem(<name> [GUI] DEPS ...): a library from every .cc file of the calling
# folder; nothing is built while the folder holds no source yet.
function(velmora_subsystem name)
  cmake_parse_arguments(S "GUI" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT sources)
    return()
  endif()
  set(deps)
  foreach(dep IN LISTS S_DEPS)
    # Subsystem libraries appear as they are built; imported targets are always there.
    if(TARGET ${dep} OR dep MATCHES "::")
      list(APPEND deps ${dep})
    endif()
  endforeach()
  if(S_GUI)
    velmora_library(${name} GUI SOURCES ${sources} DEPS ${deps})
  else()
    velmora_library(${name} SOURCES ${sources} DEPS ${deps})
  endif()
endfunction()
