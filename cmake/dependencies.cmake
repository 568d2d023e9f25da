# Finds the libraries the project uses: Debian packages on Linux, the prefix built by
# scripts/windows-deps.sh (QD_WIN_DEPS, set by cmake/mingw-w64.cmake) on Windows. Both trees get
# the same target names: fmt::fmt, nlohmann_json::nlohmann_json, OpenSSL::SSL, OpenSSL::Crypto,
# qd::turbojpeg, GTest::gtest.
find_package(Threads REQUIRED)

if(WIN32)
  if(NOT EXISTS "${QD_WIN_DEPS}/include/fmt/format.h")
    message(FATAL_ERROR "Windows libraries missing in ${QD_WIN_DEPS}: run scripts/windows-deps.sh")
  endif()
  # A new prefix (other versions) invalidates what earlier configure runs found in the old one.
  if(NOT "${QD_WIN_DEPS}" STREQUAL "${QD_WIN_DEPS_SEARCHED}")
    foreach(v LIB_EAY SSL_EAY OPENSSL_INCLUDE_DIR QD_TURBOJPEG_LIBRARY QD_TURBOJPEG_INCLUDE_DIR
              GTest_DIR)
      unset(${v} CACHE)
    endforeach()
    set(QD_WIN_DEPS_SEARCHED "${QD_WIN_DEPS}" CACHE INTERNAL "prefix of the cached look-ups")
  endif()
  # fmt and nlohmann-json are header-only here (Debian's headers copied into the prefix).
  add_library(qd_fmt INTERFACE)
  target_include_directories(qd_fmt SYSTEM INTERFACE "${QD_WIN_DEPS}/include")
  target_compile_definitions(qd_fmt INTERFACE FMT_HEADER_ONLY=1)
  add_library(fmt::fmt ALIAS qd_fmt)
  add_library(qd_nlohmann_json INTERFACE)
  target_include_directories(qd_nlohmann_json SYSTEM INTERFACE "${QD_WIN_DEPS}/include")
  add_library(nlohmann_json::nlohmann_json ALIAS qd_nlohmann_json)

  # Static OpenSSL; FindOpenSSL on MinGW looks for crypto/ssl under OPENSSL_ROOT_DIR.
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR "${QD_WIN_DEPS}")
  find_package(OpenSSL 3 REQUIRED)
  # The static libcrypto needs these system libraries (its own link line on mingw64).
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
    ws2_32 gdi32 crypt32 advapi32 user32 bcrypt)

  find_library(QD_TURBOJPEG_LIBRARY NAMES libturbojpeg.a REQUIRED)
  find_path(QD_TURBOJPEG_INCLUDE_DIR turbojpeg.h REQUIRED)
  add_library(qd_turbojpeg INTERFACE)
  target_include_directories(qd_turbojpeg SYSTEM INTERFACE "${QD_TURBOJPEG_INCLUDE_DIR}")
  target_link_libraries(qd_turbojpeg INTERFACE "${QD_TURBOJPEG_LIBRARY}")
else()
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QD_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
  add_library(qd_turbojpeg INTERFACE)
  target_link_libraries(qd_turbojpeg INTERFACE PkgConfig::QD_TURBOJPEG)
  # Linux-only libraries (X11, Boost for qd-server) are looked up here.
endif()
# The TurboJPEG API of libjpeg-turbo, one name on both platforms.
add_library(qd::turbojpeg ALIAS qd_turbojpeg)

if(QD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

if(QD_BUILD_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()
if(NOT WIN32)
  find_package(Boost 1.74 REQUIRED)
  # qd-server's shared state (several instances on one Redis).
  pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
endif()
# Asio's atomic fences draw GCC's -Wtsan warning; ThreadSanitizer still checks the code around them.
if(CMAKE_CXX_FLAGS MATCHES "fsanitize=thread")
  add_compile_options(-Wno-tsan)
endif()
