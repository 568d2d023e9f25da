# Small helpers shared by the CMake files of src/ and tests/.

# qd_test(NAME SOURCES src... LIBS lib... [LABELS label...] [TIMEOUT seconds])
# One GoogleTest program; each test case becomes a ctest test with the given labels (default: unit)
# and time limit (default below).
# In the Windows tree the program runs under Wine (the tree labels every test wine; listing the
# tests may meet a cold Wine, hence the long discovery limit). Tests labelled e2e or x11 start
# Linux programs (tests/support/process.h) or need an X display: in the Windows tree their
# target exists, so that the caller's further settings apply, but it is neither built nor run.
function(qd_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(WIN32 AND ("e2e" IN_LIST T_LABELS OR "x11" IN_LIST T_LABELS))
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  if(WIN32)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/win/binary_stdio.cpp)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # Wine starts threads far more slowly than Linux (a test starting thousands of them takes a
  # minute or more on a loaded machine): a longer bound there, still finite for a hang.
  set(limit 120)
  if(WIN32)
    set(limit 600)
  endif()
  if(T_TIMEOUT)
    set(limit ${T_TIMEOUT})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${limit})
  # The labels are set after the discovery: its PROPERTIES are a flat list, where every label
  # after the first would be read as a property name.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
