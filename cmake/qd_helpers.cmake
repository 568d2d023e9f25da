# Small helpers shared by the CMake files of src/ and tests/.

# qd_test(NAME SOURCES src... LIBS lib... [LABELS label...])
# One GoogleTest program; each test case becomes a ctest test with the given labels (default: unit).
function(qd_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}" TIMEOUT 120)
endfunction()
