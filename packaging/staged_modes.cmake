# Run by cpack once the files are staged, before it packs them: every staged folder 0755. The
# folders that an install makes on the way to its files take the builder's umask (mkdir's mode
# is masked by it), which would otherwise reach the packages; the files' modes are the install
# rules' own.
foreach(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY})
  if(IS_DIRECTORY "${staged}")
    file(GLOB_RECURSE folders LIST_DIRECTORIES true "${staged}/*")
    foreach(folder "${staged}" ${folders})
      if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
        file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
             GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      endif()
    endforeach()
  endif()
endforeach()
