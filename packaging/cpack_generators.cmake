# Read by cpack once per generator. The .deb holds the tool and what Debian asks for (the
# copyright file with the licence, the changelog, the lintian override) in one package; the
# .tar.gz and the ZIP hold what `cmake --install` installs, the licence's own file included.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified debian)
endif()
# The files' times in every package: SOURCE_DATE_EPOCH where the builder sets it, else the
# time of the commit the tree is checked out at, so that two builds of one commit give the same
# bytes however they are started (`packages`, `package`, `cpack`). A tree that is no git
# checkout keeps the build's own times.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(TARVOK_GIT git)
  if(TARVOK_GIT)
    execute_process(COMMAND ${TARVOK_GIT} -C ${CPACK_TARVOK_SOURCE_DIR} log -1 --format=%ct
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(git_status EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
    endif()
  endif()
endif()
# The ZIP holds its files at its top, as Windows tools ship: unpacked into a folder of the
# user's choosing, the README's paths are the ones it holds.
if(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
