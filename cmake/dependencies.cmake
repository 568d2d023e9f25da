# Finds the libraries the project uses (Debian packages on Linux; scripts/windows-deps.sh for Windows).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
if(QD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# TurboJPEG (libjpeg-turbo) for the tile encoder, as one imported target.
if(NOT TARGET qd::turbojpeg)
  if(WIN32)
    find_path(QD_TURBOJPEG_INCLUDE turbojpeg.h REQUIRED)
    find_library(QD_TURBOJPEG_LIB NAMES turbojpeg-static turbojpeg REQUIRED)
    add_library(qd::turbojpeg UNKNOWN IMPORTED)
    set_target_properties(qd::turbojpeg PROPERTIES IMPORTED_LOCATION "${QD_TURBOJPEG_LIB}"
                                                    INTERFACE_INCLUDE_DIRECTORIES "${QD_TURBOJPEG_INCLUDE}")
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QD_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
    add_library(qd::turbojpeg INTERFACE IMPORTED)
    target_link_libraries(qd::turbojpeg INTERFACE PkgConfig::QD_TURBOJPEG)
  endif()
endif()

if(QD_BUILD_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()
