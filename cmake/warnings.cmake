# Warnings as errors, on one INTERFACE target that every target links PRIVATE.
add_library(tarvok_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(tarvok_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Werror
    -Wconversion -Wsign-conversion -Wshadow -Wformat=2 -Wold-style-cast
    -Wcast-qual -Wundef)
elseif(MSVC)
  target_compile_options(tarvok_warnings INTERFACE /W4 /WX)
endif()
