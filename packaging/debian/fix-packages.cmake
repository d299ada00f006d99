# Run by CPack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS),
# to mend what CPack does otherwise than Debian wants:
# - a package holding a shared library gets maintainer scripts that call
#   ldconfig; the library package has dpkg's ldconfig trigger instead
#   (packaging/debian/triggers), so the scripts are taken out;
# - a debugging symbols package (<package>-dbgsym, .ddeb) lists its files in
#   md5sums by CPack's own staging paths, and has no documentation folder:
#   md5sums is written again and /usr/share/doc/<package>-dbgsym points at
#   the package's own folder (copyright and changelog), as Debian does it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  string(REGEX REPLACE "_.*" "" deb_name "${name}")
  set(ldconfig_scripts OFF)
  set(dbgsym OFF)
  if(name MATCHES "^libdq4410-64-[0-9]+_.*\\.deb$")
    set(ldconfig_scripts ON)
  elseif(name MATCHES "-dbgsym_.*\\.ddeb$")
    set(dbgsym ON)
  else()
    continue()
  endif()
  set(tree "${CPACK_TOPLEVEL_DIRECTORY}/fix-${name}")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  if(ldconfig_scripts)
    file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  endif()
  if(dbgsym)
    string(REGEX REPLACE "-dbgsym$" "" owner "${deb_name}")
    file(MAKE_DIRECTORY "${tree}/usr/share/doc")
    file(CREATE_LINK "${owner}" "${tree}/usr/share/doc/${deb_name}" SYMBOLIC)
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/usr/*")
    list(SORT files)
    set(sums "")
    foreach(f IN LISTS files)
      if(NOT IS_SYMLINK "${tree}/${f}")
        file(MD5 "${tree}/${f}" sum)
        string(APPEND sums "${sum}  ${f}\n")
      endif()
    endforeach()
    file(WRITE "${tree}/DEBIAN/md5sums" "${sums}")
  endif()
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
