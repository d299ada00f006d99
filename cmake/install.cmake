# What `cmake --install` puts under the prefix, and the Debian packages CPack
# makes of it. Components: library (the shared library and the udev rule),
# dev (header, pkg-config file, CMake package), tools (dq4410, Morvik and the
# simulator).
include(CMakePackageConfigHelpers)

# Installed programs find the library in the prefix's library folder,
# wherever the prefix is.
file(RELATIVE_PATH DQ4410_BIN_TO_LIB
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(DQ4410_PROGRAM_RPATH "$ORIGIN/${DQ4410_BIN_TO_LIB}")

set_target_properties(DQ4410_64 PROPERTIES EXPORT_NAME DQ4410)
install(TARGETS DQ4410_64 EXPORT DQ4410Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT library NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/driver/include/dq4410.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# pkg-config: paths relative to the .pc file, so the prefix can move.
set(pc_ups "..")  # out of pkgconfig/
string(REGEX MATCHALL "[^/]+" libdir_parts ${CMAKE_INSTALL_LIBDIR})
foreach(part ${libdir_parts})
  string(APPEND pc_ups "/..")
endforeach()
set(DQ4410_PC_PREFIX "\${pcfiledir}/${pc_ups}")
set(DQ4410_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(DQ4410_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/dq4410.pc.in ${PROJECT_BINARY_DIR}/dq4410.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dq4410.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

set(DQ4410_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/DQ4410)
install(EXPORT DQ4410Targets NAMESPACE DQ4410::
  DESTINATION ${DQ4410_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/DQ4410Config.cmake.in
  ${PROJECT_BINARY_DIR}/DQ4410Config.cmake INSTALL_DESTINATION ${DQ4410_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/DQ4410ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/DQ4410Config.cmake ${PROJECT_BINARY_DIR}/DQ4410ConfigVersion.cmake
  DESTINATION ${DQ4410_CMAKE_DIR} COMPONENT dev)

foreach(program dq4410 Morvik dq4410-simd dq4410-simctl)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${DQ4410_PROGRAM_RPATH}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# The udev rule that gives the logged-in user access to real cards.
file(GLOB DQ4410_UDEV_RULES ${PROJECT_SOURCE_DIR}/packaging/udev/*.rules)
if(DQ4410_UDEV_RULES)
  install(FILES ${DQ4410_UDEV_RULES} DESTINATION lib/udev/rules.d COMPONENT library)
endif()

# ---- Debian packages ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dq4410)
set(CPACK_PACKAGE_VENDOR "DQ4410 project")
set(CPACK_PACKAGE_CONTACT "DQ4410 maintainers <dq4410@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DQ4410 data-acquisition card: driver library and tools")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL library dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libdq4410-1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "DQ4410 data-acquisition card: driver library\n Shared library libDQ4410_64.so.1 and the udev rule for real cards.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdq4410-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdq4410-1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "DQ4410 data-acquisition card: development files\n Header dq4410.h, pkg-config file dq4410.pc and CMake package DQ4410.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME dq4410-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libdq4410-1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "DQ4410 data-acquisition card: tools\n The dq4410 command-line tool, the Morvik test application and the\n simulated card (dq4410-simd, dq4410-simctl).")
include(CPack)
