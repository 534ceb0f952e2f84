# Cross build for 32-bit Windows with Debian's MinGW-w64 (package g++-mingw-w64-i686).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# TARVOK_MINGW_THREADS=posix picks the compilers with the POSIX thread model (for GoogleTest);
# the tool is built with the default.
if(TARVOK_MINGW_THREADS)
  set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-${TARVOK_MINGW_THREADS})
  set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-${TARVOK_MINGW_THREADS})
else()
  set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
  set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
endif()
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

# SSE2 as the baseline, as the platform's own compiler has had it since 2012: every 32-bit
# Windows still in use runs on a processor with it, and the line-end search needs it to
# keep pace with the 64-bit build. A processor without it needs -DTARVOK_PORTABLE_SCAN=ON
# and these flags taken out.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# No DLLs to ship: the C++ runtime and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# ctest runs the .exe under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
