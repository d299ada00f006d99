# dq4410_add_test: the one way a test joins CTest.
#
#   dq4410_add_test(<program> GTEST|QTEST|PROGRAM32 SOURCES <files...>
#                   [LIBS <libraries...>] [DEPENDS <targets...>]
#                   [NAME <test>] [COMMAND <command...>]
#                   [ENVIRONMENT <VAR=value...>] [TIMEOUT <seconds>]
#                   [DISCOVERY_TIMEOUT <seconds>] [OWN_MAIN] [BUILD_ONLY]
#                   [COMPILE_OPTIONS <options...>] [CARD_BACKENDS])
#   dq4410_add_test(<test> COMMAND <command...> [ENVIRONMENT ...] [TIMEOUT <seconds>])
#   dq4410_add_test(<test> PYTEST <folder> [TIMEOUT <seconds>])
#
# GTEST      a GoogleTest program; every test in it becomes a CTest test of
#            its own (Suite.Case). Linked with gtest_main unless OWN_MAIN (one
#            of the sources has main()).
# QTEST      a QtTest program, one CTest test, run offscreen. Under
#            ThreadSanitizer it is built but not run (see below).
# PROGRAM32  a 32-bit C program loading the 32-bit library (its path in
#            DQ4410_LIB32), run through tools/run32. Only with DQ4410_BUILD_32.
# COMMAND    what CTest runs: without a program kind, the test is just this
#            command; with one, it replaces running the program itself.
# PYTEST     the pytest suite in <folder>, run by Debian's python3 against this
#            build's library, simulator and tools (TIMEOUT 900 unless given).
# NAME       the CTest name, when it is not the program's (not with GTEST,
#            whose tests are named by the program; nor ENVIRONMENT or COMMAND).
# LIBS       linked besides the test framework; DEPENDS: built before the test
#            (programs it starts, libraries it loads at run time).
# BUILD_ONLY the program is built, but CTest does not run it.
# CARD_BACKENDS (GTEST) the suites run on every card backend
#            (tests/support/card_backend.h), with that fixture's main(); over
#            the library's static twin when LIBS name dq4410_internal.
# SERIAL     (GTEST) each test runs with no other test beside it: for tests that
#            stream at the card's full rate through several processes and
#            would lose samples to a machine busy with other tests.
include(${CMAKE_CURRENT_LIST_DIR}/pytest.cmake)
find_package(GTest REQUIRED)

function(dq4410_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T
    "GTEST;QTEST;PROGRAM32;OWN_MAIN;BUILD_ONLY;SERIAL;CARD_BACKENDS"
    "NAME;TIMEOUT;DISCOVERY_TIMEOUT;PYTEST"
    "SOURCES;LIBS;DEPENDS;COMMAND;ENVIRONMENT;COMPILE_OPTIONS")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dq4410_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()

  if(DEFINED T_PYTEST)
    dq4410_add_pytest(${name} ${T_PYTEST} "${T_TIMEOUT}")
    return()
  endif()

  if(NOT T_GTEST AND NOT T_QTEST AND NOT T_PROGRAM32)
    # A command only: nothing to build.
    if(NOT T_COMMAND)
      message(FATAL_ERROR "dq4410_add_test(${name}): GTEST, QTEST, PROGRAM32, COMMAND or PYTEST needed")
    endif()
    add_test(NAME ${name} COMMAND ${T_COMMAND})
    dq4410_set_test_properties(${name} "${T_ENVIRONMENT}" "${T_TIMEOUT}")
    return()
  endif()

  set(program ${name})
  if(NOT T_NAME)
    set(T_NAME ${program})
  endif()
  if(NOT T_SOURCES)
    message(FATAL_ERROR "dq4410_add_test(${program}): SOURCES needed")
  endif()
  add_executable(${program} ${T_SOURCES})
  target_link_libraries(${program} PRIVATE ${T_LIBS})
  target_compile_options(${program} PRIVATE ${T_COMPILE_OPTIONS})
  if(T_DEPENDS)
    add_dependencies(${program} ${T_DEPENDS})
  endif()

  if(T_GTEST)
    if(T_ENVIRONMENT OR T_COMMAND OR NOT T_NAME STREQUAL program)
      message(FATAL_ERROR "dq4410_add_test(${program}): GTEST takes no NAME, COMMAND or ENVIRONMENT")
    endif()
    if(T_CARD_BACKENDS AND "dq4410_internal" IN_LIST T_LIBS)
      target_link_libraries(${program} PRIVATE dq4410_card_test_internal)
    elseif(T_CARD_BACKENDS)
      target_link_libraries(${program} PRIVATE dq4410_card_test)
    elseif(T_OWN_MAIN)
      target_link_libraries(${program} PRIVATE GTest::gtest)
    else()
      target_link_libraries(${program} PRIVATE GTest::gtest_main)
    endif()
    set_target_properties(${program} PROPERTIES AUTOMOC OFF)
    if(T_BUILD_ONLY)
      return()
    endif()
    set(discover_args)
    if(T_DISCOVERY_TIMEOUT)
      list(APPEND discover_args DISCOVERY_TIMEOUT ${T_DISCOVERY_TIMEOUT})
    endif()
    set(properties)
    if(T_TIMEOUT)
      list(APPEND properties TIMEOUT ${T_TIMEOUT})
    endif()
    if(T_SERIAL)
      list(APPEND properties RUN_SERIAL TRUE)
    endif()
    if(T_CARD_BACKENDS AND DQ4410_CARD_SERVICE)
      # The same program twice: the card service's tests apart, one at a time.
      if(NOT properties)
        set(properties TIMEOUT 300)
      endif()
      set(serial_properties ${properties})
      if(NOT T_SERIAL)
        list(APPEND serial_properties RUN_SERIAL TRUE)
      endif()
      gtest_discover_tests(${program} ${discover_args} NO_PRETTY_VALUES TEST_FILTER "-*/Service"
        TEST_LIST ${program}_TESTS PROPERTIES ${properties})
      gtest_discover_tests(${program} ${discover_args} NO_PRETTY_VALUES TEST_FILTER "*/Service"
        TEST_LIST ${program}_SERVICE_TESTS PROPERTIES ${serial_properties})
      return()
    endif()
    if(properties)
      list(APPEND discover_args PROPERTIES ${properties})
    endif()
    gtest_discover_tests(${program} ${discover_args})
    return()
  endif()

  if(T_QTEST)
    target_link_libraries(${program} PRIVATE Qt6::Test)
    # Debian's Qt is not built with ThreadSanitizer: its mutexes, event queue
    # and image thread pool synchronise where the sanitizer cannot see, so it
    # reports every hand-off between threads through Qt (a worker's queued
    # call to the window thread, a picture Qt scales on its pooled threads),
    # and it ends a program that starts a QProcess ("starting new threads
    # after multi-threaded fork"). The widget programs run under
    # AddressSanitizer and in every other build.
    if(DQ4410_TSAN)
      set(T_BUILD_ONLY TRUE)
    endif()
    set(env "QT_QPA_PLATFORM=offscreen" ${T_ENVIRONMENT})
    set(command ${program})
  else()  # PROGRAM32
    target_compile_options(${program} PRIVATE -m32)
    target_link_options(${program} PRIVATE -m32)
    target_link_libraries(${program} PRIVATE ${CMAKE_DL_LIBS})
    target_include_directories(${program} PRIVATE
      ${PROJECT_SOURCE_DIR}/driver/include ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_definitions(${program} PRIVATE DQ4410_LIB32="$<TARGET_FILE:DQ4410>")
    set_target_properties(${program} PROPERTIES AUTOMOC OFF)
    add_dependencies(${program} DQ4410)
    set(env ${T_ENVIRONMENT})
    set(command ${PROJECT_SOURCE_DIR}/tools/run32 $<TARGET_FILE:${program}>)
  endif()
  if(T_COMMAND)
    set(command ${T_COMMAND})
  endif()
  if(T_BUILD_ONLY)
    return()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${command})
  dq4410_set_test_properties(${T_NAME} "${env}" "${T_TIMEOUT}")
endfunction()

function(dq4410_set_test_properties test env timeout)
  if(env)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${env}")
  endif()
  if(timeout)
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
  endif()
endfunction()

function(dq4410_add_pytest name folder timeout)
  # A sanitized library cannot be loaded into an interpreter that was not
  # started with the sanitizer's runtime.
  if(NOT DQ4410_TEST_PYTHON OR DQ4410_TEST_PYTHON_MISSING OR DQ4410_ASAN OR DQ4410_TSAN)
    return()
  endif()
  if(NOT timeout)
    set(timeout 900)
  endif()
  set(env
    "DQ4410_LIBRARY=$<TARGET_FILE:DQ4410_64>"
    "DQ4410_SIMD=$<TARGET_FILE:dq4410-simd>"
    "DQ4410_SIMCTL=$<TARGET_FILE:dq4410-simctl>"
    "DQ4410_CLI=$<TARGET_FILE:dq4410>"
    "DQ4410_DAT_CONSTANTS=$<TARGET_FILE:dat_constants>"
    "DQ4410_CARD_CONSTANTS=$<TARGET_FILE:card_constants>"
    "DQ4410_LOCALEDIR=${PROJECT_BINARY_DIR}/share/locale"
    "PYTHONDONTWRITEBYTECODE=1")
  if(TARGET dq4410-usbsim)
    list(APPEND env "DQ4410_USBSIM=$<TARGET_FILE:dq4410-usbsim>")
  endif()
  if(TARGET dq4410d)
    list(APPEND env "DQ4410_SERVICE=$<TARGET_FILE:dq4410d>")
  endif()
  if(DQ4410_BUILD_APP)
    list(APPEND env "DQ4410_APP_RECORDER=$<TARGET_FILE:aiwin_recorder>")
  endif()
  add_test(NAME ${name}
    COMMAND ${DQ4410_TEST_PYTHON} -m pytest -q -p no:cacheprovider ${folder})
  dq4410_set_test_properties(${name} "${env}" ${timeout})
endfunction()
