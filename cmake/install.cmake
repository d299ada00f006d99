# What `cmake --install` puts under the prefix, and the Debian packages CPack
# makes of it. One component per package:
#   library  libdq4410-64-1   the shared library
#   dev      libdq4410-dev    header, pkg-config file, CMake package, dq4410-usbsim
#   tools    dq4410-tools     dq4410, dq4410-simd, dq4410-simctl, the udev rule
#                             and dq4410-udev-rules, the card service's unit
#   morvik   morvik           the Morvik application
#   python   python3-dq4410   the Python package
# Every package carries the copyright file and the changelog; every program
# its manual page (cmake/manpages.cmake).
include(CMakePackageConfigHelpers)

# Installed programs find the library in the prefix's library folder,
# wherever the prefix is; in a folder the dynamic linker searches anyway
# (prefix /usr, as the packages are built) they need no search path.
file(RELATIVE_PATH DQ4410_BIN_TO_LIB
  ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set(DQ4410_PROGRAM_RPATH "$ORIGIN/${DQ4410_BIN_TO_LIB}")
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES)
  set(DQ4410_PROGRAM_RPATH "")
endif()

set_target_properties(DQ4410_64 PROPERTIES EXPORT_NAME DQ4410)
install(TARGETS DQ4410_64 EXPORT DQ4410Targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT library NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/driver/include/dq4410.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
# The software-trigger companion, beside the library it works with.
install(TARGETS DQ4410Capture_64 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT library NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/capture/include/dq4410_capture.h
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

# ---- Programs and their manual pages -------------------------------------------
# dq4410_install_program(<target> COMPONENT <c> NAME "<synopsis>" [ENVIRONMENT ...])
function(dq4410_install_program program)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "COMPONENT;NAME;HELP_OPTION;INCLUDE" "ENVIRONMENT")
  if(NOT TARGET ${program})
    return()
  endif()
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "${DQ4410_PROGRAM_RPATH}")
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${P_COMPONENT})
  dq4410_manpage(${program} SECTION 1 NAME "${P_NAME}" COMPONENT ${P_COMPONENT}
    ENVIRONMENT ${P_ENVIRONMENT} HELP_OPTION ${P_HELP_OPTION} INCLUDE ${P_INCLUDE})
endfunction()

dq4410_install_program(dq4410 COMPONENT tools
  NAME "acquire, record and convert with DQ4410 cards from the command line"
  HELP_OPTION --help-all INCLUDE ${PROJECT_SOURCE_DIR}/tools/cli/dq4410.h2m)
dq4410_install_program(dq4410-simd COMPONENT tools
  NAME "simulated DQ4410 cards for trying and testing without hardware")
dq4410_install_program(dq4410-simctl COMPONENT tools
  NAME "set the signals and faults of simulated DQ4410 cards")
dq4410_install_program(dq4410d COMPONENT tools
  NAME "the DQ4410 card service: shares USB cards between programs")
dq4410_install_program(dq4410-usbsim COMPONENT dev
  NAME "run a program against simulated DQ4410 cards on an emulated USB bus")
dq4410_install_program(Morvik COMPONENT morvik
  NAME "DQ4410 test application: waveforms, recording, replay, analog and digital outputs"
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# ---- udev: access to real cards for the user at the seat -----------------------
# The rule installed matches the card IDs built into the library and nothing
# else; with none built in it only says how to write the real one with
# dq4410-udev-rules from the administrator's /etc/dq4410/usb-ids.
set(DQ4410_UDEV_RULES_DIR lib/udev/rules.d CACHE STRING "udev rules folder, below the prefix")
set(DQ4410_UDEV_RULE_LINES "")
string(REPLACE "," ";" udev_ids "${DQ4410_USB_IDS}")
foreach(id IN LISTS udev_ids)
  string(STRIP "${id}" id)
  string(TOLOWER "${id}" id)
  if(NOT id MATCHES "^([0-9a-f]?[0-9a-f]?[0-9a-f]?[0-9a-f]):([0-9a-f]?[0-9a-f]?[0-9a-f]?[0-9a-f])$")
    message(FATAL_ERROR "DQ4410_USB_IDS: '${id}' is not vendor:product in hex")
  endif()
  set(vendor "000${CMAKE_MATCH_1}")
  set(product "000${CMAKE_MATCH_2}")
  string(LENGTH "${vendor}" vl)
  string(LENGTH "${product}" pl)
  math(EXPR vs "${vl} - 4")
  math(EXPR ps "${pl} - 4")
  string(SUBSTRING "${vendor}" ${vs} 4 vendor)
  string(SUBSTRING "${product}" ${ps} 4 product)
  string(APPEND DQ4410_UDEV_RULE_LINES
    "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"${vendor}\", ATTR{idProduct}==\"${product}\", MODE=\"0660\", TAG+=\"uaccess\"\n")
endforeach()
if(NOT DQ4410_UDEV_RULE_LINES)
  set(DQ4410_UDEV_RULE_LINES "# No card IDs are built in: this file matches no device.\n")
endif()
string(REGEX REPLACE "\n$" "" DQ4410_UDEV_RULE_LINES "${DQ4410_UDEV_RULE_LINES}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/udev/60-dq4410.rules.in
  ${PROJECT_BINARY_DIR}/udev/60-dq4410.rules @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/udev/60-dq4410.rules
  DESTINATION ${DQ4410_UDEV_RULES_DIR} COMPONENT tools)

configure_file(${PROJECT_SOURCE_DIR}/packaging/udev/dq4410-udev-rules.in
  ${PROJECT_BINARY_DIR}/bin/dq4410-udev-rules @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${PROJECT_BINARY_DIR}/bin/dq4410-udev-rules
  DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT tools)
dq4410_manpage(${PROJECT_BINARY_DIR}/bin/dq4410-udev-rules SECTION 8
  NAME "write the udev rule that lets the user at the seat open DQ4410 cards" COMPONENT tools)

# The card service's unit, made for the installed program, and its user.
if(TARGET dq4410d)
  set(DQ4410_SERVICE_BINARY ${CMAKE_INSTALL_FULL_BINDIR}/dq4410d)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/dq4410d.service.in
    ${PROJECT_BINARY_DIR}/systemd/dq4410d.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/systemd/dq4410d.service DESTINATION lib/systemd/system COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/dq4410.sysusers
    DESTINATION lib/sysusers.d RENAME dq4410.conf COMPONENT tools)
endif()
# Further systemd units, where the project has them.
file(GLOB DQ4410_SYSTEMD_UNITS ${PROJECT_SOURCE_DIR}/packaging/systemd/*.service
  ${PROJECT_SOURCE_DIR}/packaging/systemd/*.socket)
if(DQ4410_SYSTEMD_UNITS)
  install(FILES ${DQ4410_SYSTEMD_UNITS} DESTINATION lib/systemd/system COMPONENT tools)
endif()

# ---- The Python package ---------------------------------------------------------
set(DQ4410_PYTHON_DIR lib/python3/dist-packages CACHE STRING
  "Folder of the Python package, below the prefix (Debian's layout by default)")
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/dq4410 DESTINATION ${DQ4410_PYTHON_DIR}
  COMPONENT python FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)

# ---- Every package's copyright file and changelog -------------------------------
set(DQ4410_PACKAGE_MAINTAINER "The DQ4410 developers <dq4410-devel@example.org>" CACHE STRING
  "Maintainer of the Debian packages (name <address>)")
# The release date of this version, as its changelog entry gives it.
set(DQ4410_RELEASE_DATE "Tue, 15 Dec 2026 00:00:00 +0000")
set(DQ4410_RELEASE_EPOCH 1797292800)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
  ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
  ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)

set(DQ4410_PACKAGES
  library libdq4410-64-1
  dev libdq4410-dev
  tools dq4410-tools
  morvik morvik
  python python3-dq4410)
set(DQ4410_COMPONENTS "")
while(DQ4410_PACKAGES)
  list(POP_FRONT DQ4410_PACKAGES component package)
  if(component STREQUAL "morvik" AND NOT TARGET Morvik)
    continue()
  endif()
  list(APPEND DQ4410_COMPONENTS ${component})
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endwhile()

# ---- Debian packages ----------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dq4410)
set(CPACK_PACKAGE_VENDOR "The DQ4410 developers")
set(CPACK_PACKAGE_CONTACT "${DQ4410_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL ${DQ4410_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE dq4410)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# Dependencies on other packages' libraries come from dpkg-shlibdeps; the
# library's own shlibs file lets other packages depend on it the same way.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Stripped programs and library; their debugging symbols in <package>-dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PYTHON_DEBUGINFO_PACKAGE OFF)

set(about_card
  "The DQ4410 is a USB data-acquisition card with 16 analog inputs (up to\n250 000 samples/s in all), 4 analog outputs and 16 digital inputs and outputs.")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_RECOMMENDS "dq4410-tools")
# ldconfig runs through dpkg's trigger, not from maintainer scripts
# (packaging/debian/fix-packages.cmake takes out the ones CPack writes).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "driver library for DQ4410 data-acquisition cards\n${about_card}\n\nThis package holds the shared library libDQ4410_64.so.1, a flat C interface\nwith fixed ordinals. It reaches cards on the USB bus through libusb and the\nsimulated cards of dq4410-simd.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The header, pkg-config file and CMake package need the library only;
# dq4410-usbsim, for tests of USB code, runs dq4410-simd and umockdev-wrapper.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdq4410-64-1 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_RECOMMENDS "dq4410-tools (= ${PROJECT_VERSION}), umockdev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "development files for the DQ4410 driver library\n${about_card}\n\nThis package holds the header dq4410.h, the pkg-config file dq4410.pc, the\nCMake package DQ4410 and dq4410-usbsim, which runs a program against\nsimulated cards on an emulated USB bus (umockdev) for testing USB code\nwithout hardware.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libdq4410-64-1 (= ${PROJECT_VERSION})")
if(TARGET dq4410d)
  # The service's user and group are made at install from its sysusers file
  # (systemd-sysusers where there is one, else adduser, which every system has).
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS}, adduser")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/tools.postinst ${PROJECT_BINARY_DIR}/debian/tools/postinst
    COPYONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
    WORLD_EXECUTE)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/tools/postinst)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "command-line tools and simulator for DQ4410 data-acquisition cards\n${about_card}\n\nThis package holds dq4410, which lists the cards, acquires, records in\nMorvik's .dat format, converts recordings and sets the outputs from a\nshell; the simulated card dq4410-simd and its control client\ndq4410-simctl; and the udev rule with dq4410-udev-rules, which gives the\nuser at the seat access to the cards whose USB IDs the administrator lists.")

set(CPACK_DEBIAN_MORVIK_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_MORVIK_PACKAGE_DEPENDS "libdq4410-64-1 (= ${PROJECT_VERSION})")
# The Chinese texts of Qt's own dialogs (file choosers, buttons) are in
# qt6-translations-l10n.
set(CPACK_DEBIAN_MORVIK_PACKAGE_RECOMMENDS "fonts-noto-cjk, qt6-translations-l10n")
set(CPACK_DEBIAN_MORVIK_DESCRIPTION
  "test application for DQ4410 data-acquisition cards\n${about_card}\n\nMorvik is a Qt application with a Chinese interface: it shows the analog\ninputs as waveforms and numbers, records them to .dat files and replays\nrecordings, and drives the analog outputs and the digital lines.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# dq4410-tools has the message catalogs the package's texts come from.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3:any, python3-numpy, libdq4410-64-1 (>= ${PROJECT_VERSION}), dq4410-tools (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python package for DQ4410 data-acquisition cards\n${about_card}\n\nThe dq4410 package drives the cards from Python: analog input as numpy\narrays, continuous streams, analog and digital outputs, and .dat\nrecordings, over the driver library.")

set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/fix-packages.cmake)
include(CPack)
