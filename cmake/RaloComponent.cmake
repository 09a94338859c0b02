# Shared compile settings and the helper that turns a component folder (its
# sources, and tests/) into a static library and its GoogleTest executable.

add_library(ralo_options INTERFACE)
# g++ 12 reports -Wmismatched-new-delete on Asio coroutine frames it allocates
# itself; the warning is wrong there and cannot be silenced locally.
target_compile_options(ralo_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers
  -Wno-mismatched-new-delete)
if(RALO_WERROR)
  target_compile_options(ralo_options INTERFACE -Werror)
endif()
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A unity unit #includes the .cpp files it merges, and g++ then reports every
  # anonymous-namespace type they use in a named type as if it leaked from a
  # header. Non-unity builds (-DCMAKE_UNITY_BUILD=OFF) still check it.
  target_compile_options(ralo_options INTERFACE -Wno-subobject-linkage)
endif()
target_compile_definitions(ralo_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  RALO_VERSION="${PROJECT_VERSION}")
if(RALO_SANITIZE)
  target_compile_options(ralo_options INTERFACE -fsanitize=${RALO_SANITIZE} -fno-omit-frame-pointer)
  # Sanitizer instrumentation changes what g++ 12 can prove about optional
  # values; it then reports maybe-uninitialized inside Boost.Beast's parser and
  # std::optional members that a normal build proves initialised.
  target_compile_options(ralo_options INTERFACE -Wno-maybe-uninitialized)
  if(RALO_SANITIZE MATCHES "thread")
    # Asio uses atomic_thread_fence, which g++ warns TSan cannot model.
    target_compile_options(ralo_options INTERFACE -Wno-tsan)
  endif()
  target_link_options(ralo_options INTERFACE -fsanitize=${RALO_SANITIZE})
endif()

if(RALO_BUILD_FUZZ)
  # Coverage for libFuzzer in every library; faults surface through ASan and
  # UBSan. The fuzz executables add the libFuzzer driver.
  target_compile_options(ralo_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ralo_options INTERFACE -fsanitize=address,undefined)
endif()

# The suites' own code (not the libraries they test, which keep the build
# type's optimisation as they ship) is compiled at RALO_TEST_OPTIMIZE: most of
# a test unit's compile time goes to optimising gtest bodies and coroutine
# frames that run once. They link with the system linker: lld 14 links test
# executables whose exceptions thrown in coroutines end the process instead
# of reaching their handler.
set(RALO_TEST_OPTIMIZE "-O1" CACHE STRING "Optimisation of the test suites' own code, e.g. -O1; empty keeps the build type's")
function(ralo_test_code target)
  target_compile_options(${target} PRIVATE ${RALO_TEST_OPTIMIZE})
endfunction()

# The engine starts ralo-watchdog from beside the file that holds the
# engine's code (the Python module, or an executable it is linked into):
# ralo_beside_watchdog(<target>) puts a copy there whenever either changes.
function(ralo_beside_watchdog target)
  add_dependencies(${target} ralo_watchdog)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:ralo_watchdog>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:ralo_watchdog> $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# Headers are included by their path from the repository root:
# "ralo_ai/registry.hpp" is the file ralo_ai/registry.hpp.
#
# ralo_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...]) builds
# the folder <name> (sources at any depth, tests/ aside) into the static
# library <name>, and tests/ into the GoogleTest executable <name>_tests.
function(ralo_component ns)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/${ns}/tests/")
  add_library(${ns} STATIC ${sources})
  target_include_directories(${ns} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${ns} PUBLIC ralo_options ${ARG_DEPS})

  if(RALO_BUILD_TESTS)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    # tests/support/ is the shared ralo_test_support library, compiled once.
    list(FILTER tests EXCLUDE REGEX "/tests/support/")
    if(tests)
      add_executable(${ns}_tests ${tests})
      target_link_libraries(${ns}_tests PRIVATE ${ns} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      ralo_test_code(${ns}_tests)
      ralo_beside_watchdog(${ns}_tests)
      # The longest tables (a conversation through a 200k window, a change
      # stopped at every system call on each file system) take about a
      # minute each under ThreadSanitizer on two loaded cores: the limit
      # catches a hang, not a slow sanitizer build.
      gtest_discover_tests(${ns}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 240)
    endif()
  endif()
endfunction()
