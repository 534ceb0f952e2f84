# Run by cpack once the packages are made: a .deb's members (debian-binary, control.tar.*,
# data.tar.*) carry the modes of the files that cpack wrote them from, which the builder's
# umask chose; each gets 0644, as under umask 022, in its ar header (the mode is the 8
# characters at 40 of the member's 60-byte header; the archive's own header is 8 bytes).
foreach(package ${CPACK_PACKAGE_FILES})
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(SIZE "${package}" package_size)
  set(mode_file "${package}.mode")
  file(WRITE "${mode_file}" "100644  ")
  set(at 8)
  while(at LESS package_size)
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd of=${package} bs=1 seek=${mode_at} conv=notrunc status=none
                    INPUT_FILE "${mode_file}" COMMAND_ERROR_IS_FATAL ANY)
    # Members start at even offsets.
    math(EXPR at "${at} + 60 + ${member_size} + (${member_size} % 2)")
  endwhile()
  file(REMOVE "${mode_file}")
endforeach()
