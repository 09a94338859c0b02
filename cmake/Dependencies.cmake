# Every dependency comes from a Debian 12 package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers url)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
if(RALO_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# Dependencies are linked from their static archives where Debian ships
# position-independent ones, so loading the Python module maps and relocates
# fewer shared objects; the module hides the archives' symbols
# (python/_ralo/CMakeLists.txt). `ralo_dep_<name>` links the archive when present, else
# the shared library's target. The rest stay shared, each for its own reason:
# ICU's archives carry relocations a shared object cannot, and ICU is loaded
# on first use anyway; OpenSSL must be the one copy libcurl (loaded on first
# use) also uses, since the HTTP driver configures curl's SSL_CTX. fmt has no
# archive; its compiled part is built into ralo_runtime
# (ralo_runtime/fmt_impl.cpp).
function(ralo_static_dependency name archive shared_target)
  find_library(RALO_${name}_ARCHIVE NAMES ${archive} NO_CACHE)
  add_library(ralo_dep_${name} INTERFACE)
  if(RALO_${name}_ARCHIVE)
    target_link_libraries(ralo_dep_${name} INTERFACE ${RALO_${name}_ARCHIVE})
    foreach(include_dirs IN LISTS ARGN)
      target_include_directories(ralo_dep_${name} INTERFACE ${include_dirs})
    endforeach()
  else()
    target_link_libraries(ralo_dep_${name} INTERFACE ${shared_target})
  endif()
endfunction()
ralo_static_dependency(pcre2 libpcre2-8.a PkgConfig::PCRE2 "${PCRE2_INCLUDE_DIRS}")
ralo_static_dependency(yaml libyaml.a PkgConfig::YAML "${YAML_INCLUDE_DIRS}")
ralo_static_dependency(boost_url libboost_url.a Boost::url)
if(RALO_boost_url_ARCHIVE)
  target_link_libraries(ralo_dep_boost_url INTERFACE Boost::headers)
endif()
