# add_morvik_test(name sources... [SIM] LIBS libs...): a QtTest program run
# offscreen; SIM gives it qt_sim.h (a private simulator per test).
function(add_morvik_test name)
  cmake_parse_arguments(T "SIM" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE morvik_test_support Qt6::Test ${T_LIBS})
  if(T_SIM)
    find_package(GTest REQUIRED)
    target_link_libraries(${name} PRIVATE dq4410_test_support GTest::gtest)
    # Morvik's binding loads the library beside the executable.
    add_dependencies(${name} DQ4410_64)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_LOGGING_RULES=qt.qpa.*=false"
    TIMEOUT 240)
endfunction()
