# Finds the libraries the project uses (Debian packages on Linux; scripts/windows-deps.sh for Windows).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
if(QD_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL 3 REQUIRED)
