# Shared compiler settings as INTERFACE targets, so every library and test gets the same ones.
add_library(qev_warnings INTERFACE)
target_compile_options(qev_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2)

option(QEV_WERROR "Treat compiler warnings as errors (the test command does)" OFF)
if(QEV_WERROR)
  target_compile_options(qev_warnings INTERFACE -Werror)
endif()

add_library(qev_sanitizers INTERFACE)
if(QEV_SANITIZE)
  target_compile_options(qev_sanitizers INTERFACE -fsanitize=${QEV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(qev_sanitizers INTERFACE -fsanitize=${QEV_SANITIZE})
  # A few tests take away what the sanitizer runtimes themselves need (/proc).
  target_compile_definitions(qev_sanitizers INTERFACE QEV_SANITIZED=1)
endif()

# A clang configuration for the fuzz targets: every library is instrumented
# for libFuzzer's coverage (the targets link its runtime themselves).
option(QEV_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(QEV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QEV_FUZZ needs clang (CXX=clang++)")
  endif()
  target_compile_options(qev_sanitizers INTERFACE -fsanitize=fuzzer-no-link)
endif()

add_library(qev_defaults INTERFACE)
target_link_libraries(qev_defaults INTERFACE qev_warnings qev_sanitizers)
