# dq4410_add_pytest(name folder): a CTest test that runs the pytest suite in
# `folder` with Debian's /usr/bin/python3 (the interpreter Debian's numpy and
# pytest are installed for, whatever `python3` is first on PATH), against
# this build's library, simulator and tools.
find_program(DQ4410_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(DQ4410_TEST_PYTHON)
  execute_process(COMMAND ${DQ4410_TEST_PYTHON} -c "import numpy, pytest"
    RESULT_VARIABLE DQ4410_TEST_PYTHON_MISSING OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT DQ4410_TEST_PYTHON OR DQ4410_TEST_PYTHON_MISSING)
  message(WARNING "/usr/bin/python3 with numpy and pytest not found: the Python tests are left out "
                  "(./dev installs python3-numpy and python3-pytest)")
endif()

function(dq4410_add_pytest name folder)
  # A sanitized library cannot be loaded into an interpreter that was not
  # started with the sanitizer's runtime.
  if(NOT DQ4410_TEST_PYTHON OR DQ4410_TEST_PYTHON_MISSING OR DQ4410_ASAN OR DQ4410_TSAN)
    return()
  endif()
  set(env
    "DQ4410_LIBRARY=$<TARGET_FILE:DQ4410_64>"
    "DQ4410_SIMD=$<TARGET_FILE:dq4410-simd>"
    "DQ4410_SIMCTL=$<TARGET_FILE:dq4410-simctl>"
    "DQ4410_CLI=$<TARGET_FILE:dq4410>"
    "PYTHONDONTWRITEBYTECODE=1")
  if(TARGET dq4410-usbsim)
    list(APPEND env "DQ4410_USBSIM=$<TARGET_FILE:dq4410-usbsim>")
  endif()
  if(DQ4410_BUILD_APP)
    list(APPEND env "DQ4410_APP_RECORDER=$<TARGET_FILE:aiwin_recorder>")
  endif()
  add_test(NAME ${name}
    COMMAND ${DQ4410_TEST_PYTHON} -m pytest -q -p no:cacheprovider ${folder})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 900)
endfunction()
