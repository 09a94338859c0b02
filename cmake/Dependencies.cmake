# Every dependency comes from a Debian 12 package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
if(RALO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# PCRE2 is linked from its static archive where Debian ships one (its objects
# are position-independent), so loading the Python module maps one shared
# object fewer; the module hides the archive's symbols (src/CMakeLists.txt).
# The other dependencies stay shared, each for its own reason: the archives of
# yaml-cpp and ICU are not built for shared objects (absolute relocations,
# text relocations), and both need the shared libstdc++ anyway, so the engine
# keeps that one copy too; OpenSSL must be the one copy libcurl (loaded on
# first use) also uses, since the HTTP driver configures curl's SSL_CTX. fmt
# has no archive; its compiled part is built into ralo_runtime
# (ralo-runtime/src/fmt_impl.cpp).
find_library(RALO_PCRE2_ARCHIVE NAMES libpcre2-8.a NO_CACHE)
add_library(ralo_dep_pcre2 INTERFACE)
if(RALO_PCRE2_ARCHIVE)
  target_link_libraries(ralo_dep_pcre2 INTERFACE ${RALO_PCRE2_ARCHIVE})
  target_include_directories(ralo_dep_pcre2 INTERFACE ${PCRE2_INCLUDE_DIRS})
else()
  target_link_libraries(ralo_dep_pcre2 INTERFACE PkgConfig::PCRE2)
endif()
