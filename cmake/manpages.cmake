# Manual pages: help2man writes one per installed program from its --help at
# build time (in the C locale, so they are English), compressed as Debian
# wants them (gzip -9n). Without help2man the pages are left out, with a note.
#
#   dq4410_manpage(<target or script> SECTION <n> NAME "<one-line synopsis>"
#                  COMPONENT <install component> [ENVIRONMENT <VAR=value...>]
#                  [HELP_OPTION <option>] [INCLUDE <help2man include file>])
# HELP_OPTION: what prints the help the page is made from (default --help);
# INCLUDE: the sections --help does not give (EXIT STATUS, EXAMPLES, ...).
find_program(DQ4410_HELP2MAN help2man)
find_program(DQ4410_GZIP gzip)
if(NOT DQ4410_HELP2MAN OR NOT DQ4410_GZIP)
  message(STATUS "help2man or gzip not found: no manual pages (./dev installs help2man)")
endif()
add_custom_target(manpages ALL)

function(dq4410_manpage program)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "SECTION;NAME;COMPONENT;HELP_OPTION;INCLUDE" "ENVIRONMENT")
  if(NOT DQ4410_HELP2MAN OR NOT DQ4410_GZIP)
    return()
  endif()
  if(TARGET ${program})
    set(executable $<TARGET_FILE:${program}>)
    set(bindir $<TARGET_FILE_DIR:${program}>)
    set(depends ${program})
  else()  # a script in the source tree
    set(executable ${program})
    get_filename_component(bindir ${program} DIRECTORY)
    get_filename_component(program ${program} NAME)
    set(depends ${executable})
  endif()
  set(extra "")
  if(M_HELP_OPTION)
    list(APPEND extra --help-option=${M_HELP_OPTION})
  endif()
  if(M_INCLUDE)
    list(APPEND extra --include=${M_INCLUDE})
    list(APPEND depends ${M_INCLUDE})
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/man${M_SECTION}/${program}.${M_SECTION})
  # The program runs by its bare name from PATH, so the page shows
  # "Usage: dq4410 ..." and not a path in the build tree.
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man/man${M_SECTION}
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 LANGUAGE= "PATH=${bindir}:$ENV{PATH}"
      SOURCE_DATE_EPOCH=${DQ4410_RELEASE_EPOCH} ${M_ENVIRONMENT}
      ${DQ4410_HELP2MAN} --no-info --locale=C.UTF-8 --section=${M_SECTION}
        --name=${M_NAME} --version-string=${PROJECT_VERSION} ${extra}
        --output=${page} ${program}
    COMMAND ${DQ4410_GZIP} -9nf ${page}
    DEPENDS ${depends}
    COMMENT "Manual page ${program}(${M_SECTION})"
    VERBATIM)
  add_custom_target(manpage_${program} DEPENDS ${page}.gz)
  add_dependencies(manpages manpage_${program})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${M_SECTION}
    COMPONENT ${M_COMPONENT})
endfunction()
