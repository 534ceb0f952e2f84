# Install rules and packages: `cmake --install`, and `cmake --build DIR --target package` for a
# ZIP (Windows build) or a .tar.gz and a .deb (Linux build). What only the .deb holds (the
# Debian copyright, changelog and lintian override) is its own component, left out of a plain
# `cmake --install` and of the other packages; the licence's own file is left out of the .deb,
# whose copyright file carries it.
include(GNUInstallDirs)

# Modes that no builder's umask changes, however the packages are made (`packages`, CPack's own
# `package`, `cpack`): folders 0755, files 0644, the program 0755.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# mkdir masks those modes with the umask all the same: the staged folders are set so before
# cpack packs them.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/staged_modes.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/packed_modes.cmake)
set(tarvok_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(tarvok_program_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

if(WIN32)
  # Flat, as Windows tools ship: the programs beside the Windows user's README, the licence and
  # the batch files, the text files with CR LF line ends.
  foreach(pair "packaging/README-windows.txt|README.txt" "LICENSE|LICENSE.txt"
          "docs/behaviour.md|docs/behaviour.md")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 from)
    list(GET pair 1 to)
    file(READ ${PROJECT_SOURCE_DIR}/${from} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${to} "${text}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${PROJECT_SOURCE_DIR}/LICENSE
               ${PROJECT_SOURCE_DIR}/docs/behaviour.md)
  install(TARGETS tarvok make-list RUNTIME DESTINATION . PERMISSIONS ${tarvok_program_permissions})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt examples/tarvok.bat examples/make-list.bat
                examples/sample-maps.txt
          DESTINATION . PERMISSIONS ${tarvok_file_permissions})
  # The full account that the README names.
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/docs/behaviour.md DESTINATION docs
          PERMISSIONS ${tarvok_file_permissions})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT license
          PERMISSIONS ${tarvok_file_permissions})
else()
  install(TARGETS tarvok RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          PERMISSIONS ${tarvok_program_permissions})
  # The user's README, not the developer's, with the sample list and the full account it names.
  install(FILES packaging/README-linux.txt DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README
          PERMISSIONS ${tarvok_file_permissions})
  install(FILES examples/sample-maps.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}
          PERMISSIONS ${tarvok_file_permissions})
  install(FILES docs/behaviour.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
          PERMISSIONS ${tarvok_file_permissions})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license
          PERMISSIONS ${tarvok_file_permissions})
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
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 PERMISSIONS ${tarvok_file_permissions})
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT debian EXCLUDE_FROM_ALL
          PERMISSIONS ${tarvok_file_permissions})
  install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME tarvok COMPONENT debian EXCLUDE_FROM_ALL PERMISSIONS ${tarvok_file_permissions})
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
# Read by cpack_generators.cmake: the commit's time is the packages' time by default.
set(CPACK_TARVOK_SOURCE_DIR ${PROJECT_SOURCE_DIR})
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

# The documented way, the same packages as CPack's own `package` target and as `cpack`.
add_custom_target(packages COMMAND ${CMAKE_CPACK_COMMAND} --config CPackConfig.cmake
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR} VERBATIM)
add_dependencies(packages tarvok)
