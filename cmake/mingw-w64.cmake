# Cross-building for Windows x86-64 with mingw-w64 (posix thread model), fully static, tests run
# through Wine. The libraries built by scripts/windows-deps.sh live in QD_WIN_DEPS.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix names: the plain names may select the win32 thread model, without std::mutex.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# The dependency prefix: -DQD_WIN_DEPS=..., else $QD_WIN_DEPS, else the script's default.
if(NOT QD_WIN_DEPS)
  if(DEFINED ENV{QD_WIN_DEPS})
    set(QD_WIN_DEPS "$ENV{QD_WIN_DEPS}")
  else()
    set(QD_WIN_DEPS "$ENV{HOME}/.cache/qd/windows-deps/current")
  endif()
endif()
set(QD_WIN_DEPS "${QD_WIN_DEPS}" CACHE PATH "prefix of the Windows libraries (scripts/windows-deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QD_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${QD_WIN_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Static: the .exe files import only system DLLs (a dynamic one needs libwinpthread-1.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest and gtest_discover_tests run the programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
