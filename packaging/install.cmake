# Install rules and packages: `cmake --install`, and `cmake --build DIR --target package` for a
# ZIP (Windows build) or a .tar.gz and a .deb (Linux build). What only the .deb holds (the
# Debian copyright, changelog and lintian override) is its own component, left out of a plain
# `cmake --install` and of the other packages; the licence's own file is left out of the .deb,
# whose copyright file carries it.
include(GNUInstallDirs)

if(WIN32)
  # Flat, as Windows tools ship: the program beside its README, licence and batch file, the
  # text files with CR LF line ends.
  foreach(pair "README.md|README.txt" "LICENSE|LICENSE.txt" "docs/behaviour.md|docs/behaviour.md")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(READ ${PROJECT_SOURCE_DIR}/${from} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${to} "${text}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md
               ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/docs/behaviour.md)
  install(TARGETS tarvok RUNTIME DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt examples/make-list.bat examples/maps.txt
          DESTINATION .)
  # The README's one link, as it stands in the README.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/docs/behaviour.md DESTINATION docs)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT license)
else()
  install(TARGETS tarvok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES README.md examples/maps.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # What the README links and names, where it says: docs/behaviour.md and the batch file that
  # makes a list on Windows.
  install(FILES docs/behaviour.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES examples/make-list.bat DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
  # Compressed, as man finds them and as Debian wants them: gzip -9n keeps no name or time
  # in the header, so the same sources give the same bytes.
  find_program(TARVOK_GZIP gzip REQUIRED)
  configure_file(man/tarvok.1 man/tarvok.1 @ONLY)
  foreach(pair "man/tarvok.1|man/tarvok.1.gz" "${PROJECT_SOURCE_DIR}/packaging/changelog|changelog.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    if(NOT IS_ABSOLUTE "${from}")
      set(from ${CMAKE_CURRENT_BINARY_DIR}/${from})
    endif()
    execute_process(COMMAND ${TARVOK_GZIP} -9nc ${from}
                    OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/${to} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/man/tarvok.1 ${PROJECT_SOURCE_DIR}/packaging/changelog)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/tarvok.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME tarvok COMPONENT debian EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME tarvok)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list of custom map names to binary map index")
set(CPACK_PACKAGE_DESCRIPTION
    "tarvok reads a plain-text list of custom map names, one a line with CR LF
or LF line ends, and writes the binary map index map_index into the current
directory: a little-endian 32-bit name count, then per name a 32-bit length
and the name's bytes. It echoes every name as it goes, and replaces an old
index only with a whole new one.")
set(CPACK_PACKAGE_CONTACT "tarvok developers <tarvok@example.org>")
set(CPACK_PACKAGE_VENDOR "the tarvok authors")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# NAME.sha256 beside each package, for `sha256sum -c`.
set(CPACK_PACKAGE_CHECKSUM SHA256)
# Per generator: the .deb's components (packaging/cpack_generators.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack_generators.cmake)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tarvok-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_PACKAGE_FILE_NAME tarvok-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Whatever the binary needs, as dpkg-shlibdeps finds it: nothing for the static build.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

# The packages as no builder's umask can change them: cpack runs under umask 022, so that
# every folder in them is 0755 and every file 0644 (the program 0755). `package`, CPack's own
# target, takes the builder's umask.
if(CMAKE_HOST_UNIX)
  add_custom_target(packages
    COMMAND sh -c "umask 022 && exec \"$0\" --config CPackConfig.cmake" ${CMAKE_CPACK_COMMAND}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
else()
  add_custom_target(packages COMMAND ${CMAKE_CPACK_COMMAND} --config CPackConfig.cmake
                    WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
endif()
add_dependencies(packages tarvok)
