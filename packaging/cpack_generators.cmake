# Read by cpack once per generator. The .deb holds the tool and what Debian asks for (the
# copyright file with the licence, the changelog, the lintian override) in one package; the
# .tar.gz and the ZIP hold what `cmake --install` installs, the licence's own file included.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_COMPONENTS_ALL Unspecified debian)
endif()
