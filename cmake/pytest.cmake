# DQ4410_TEST_PYTHON: Debian's /usr/bin/python3 (the interpreter Debian's numpy
# and pytest are installed for, whatever `python3` is first on PATH), which
# runs the pytest suites (dq4410_add_test PYTEST) and the Python benchmark.
find_program(DQ4410_TEST_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(DQ4410_TEST_PYTHON)
  execute_process(COMMAND ${DQ4410_TEST_PYTHON} -c "import numpy, pytest"
    RESULT_VARIABLE DQ4410_TEST_PYTHON_MISSING OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT DQ4410_TEST_PYTHON OR DQ4410_TEST_PYTHON_MISSING)
  message(WARNING "/usr/bin/python3 with numpy and pytest not found: the Python tests are left out "
                  "(./dev installs python3-numpy and python3-pytest)")
endif()
