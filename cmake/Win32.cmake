# The user-mode programs (LARKVOICE, HVFONERM64, HvWow) as real Win32 programs, cross-built with mingw-w64.
# Included by the top-level CMakeLists.txt when CMAKE_SYSTEM_NAME is Windows (presets win64 and win32).
#
# What it gives the fragments in cmake/win32/*.cmake (included at the end, sorted by name):
#   hvmfc        the small application framework (platform/mfc): CWinApp, CDialog, CString, CFile, ...
#   hvmfc_winmain  the programs' WinMain (link it into a program, not into a test)
#   hvwincommon  helpers shared by both programs (common/): GetOsVersionCode, the system-call seams
#   hv_add_win_test(NAME src... [LIBRARIES lib...])
#                one GoogleTest program; under the win64 build it runs in ctest under Wine
#   HV_WIN_RUNS_TESTS  TRUE when this build can run its programs (x86-64 under Wine)
#   HV_WINE_PREFIX     the Wine prefix of this ctest run (made fresh by the first test, wine_prefix_setup)

if(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "cmake/Win32.cmake is for the mingw-w64 cross builds (presets win64 and win32)")
endif()

enable_language(RC)

set(HV_WIN_RUNS_TESTS FALSE)
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(HV_WIN_RUNS_TESTS TRUE)
endif()
set(HV_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(HV_WINE_RUN ${CMAKE_SOURCE_DIR}/wintest/common/wine-run.sh)

# GoogleTest, cross-built from the Debian sources; tests are built (and run) only where they can run.
if(HV_WIN_RUNS_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# Our own code: warnings as errors, ANSI Win32 calls, Windows 2000 / XP headers (the programs look newer
# calls up at run time).
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-cast-function-type)
if(HV_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(WINVER=0x0501 _WIN32_WINNT=0x0501 _WIN32_IE=0x0501 STRICT NOMINMAX)
set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")

# The application framework both programs are built on.
file(GLOB HV_MFC_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/mfc/*.cpp)
add_library(hvmfc STATIC ${HV_MFC_SOURCES})
target_include_directories(hvmfc PUBLIC ${CMAKE_SOURCE_DIR}/platform/mfc/include)
target_link_libraries(hvmfc PUBLIC user32 gdi32 kernel32)
# The programs' entry (WinMain -> AfxWinMain): linked as an object so it is always in the program.
add_library(hvmfc_winmain OBJECT ${CMAKE_SOURCE_DIR}/platform/mfc/winmain/appmodul.cpp)
target_link_libraries(hvmfc_winmain PUBLIC hvmfc)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  # The runtime's wide-character calls, which the 9x family only stubs, go to their ANSI forms.
  target_sources(hvmfc_winmain PRIVATE ${CMAKE_SOURCE_DIR}/common/win9x/WideCalls.cpp)
endif()

# Helpers shared by the launcher and the uninstaller.
file(GLOB HV_WINCOMMON_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/common/*.cpp)
add_library(hvwincommon STATIC ${HV_WINCOMMON_SOURCES})
target_include_directories(hvwincommon PUBLIC ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(hvwincommon PUBLIC hvmfc)

if(HV_WIN_RUNS_TESTS)
  # Every ctest run gets a fresh prefix first and stops its wineserver last.
  add_test(NAME wine_prefix_setup COMMAND ${HV_WINE_RUN} --fresh)
  add_test(NAME wine_prefix_shutdown COMMAND ${HV_WINE_RUN} --shutdown)
  set_tests_properties(wine_prefix_setup PROPERTIES FIXTURES_SETUP hv_wine TIMEOUT 300
                       ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX}")
  set_tests_properties(wine_prefix_shutdown PROPERTIES FIXTURES_CLEANUP hv_wine
                       ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX}")

  # Test support shared by the Windows-side tests (wintest/common): fakes behind the seams.
  file(GLOB HV_WINTEST_SUPPORT_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/wintest/common/*.cpp)
  add_library(hvwintestsupport STATIC ${HV_WINTEST_SUPPORT_SOURCES})
  # The fakes implement the launcher's seam tables (their headers only).
  target_include_directories(hvwintestsupport PUBLIC ${CMAKE_SOURCE_DIR}/wintest/common ${CMAKE_SOURCE_DIR}/setup)
  target_link_libraries(hvwintestsupport PUBLIC hvwincommon hvmfc GTest::gtest GTest::gmock)
endif()

# hv_add_win_test(NAME src... [LIBRARIES lib...] [PROPERTIES prop value ...])
# One GoogleTest program linked with gtest_main, gmock and the Windows test support. Under Wine it is one
# ctest test (all its cases in one process: a Wine start costs more than a test case). Tests see
# HV_SOURCE_DIR and HV_BINARY_DIR, and the Wine prefix of the run in WINEPREFIX.
function(hv_add_win_test name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;PROPERTIES" ${ARGN})
  if(NOT HV_WIN_RUNS_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} hvwintestsupport GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE HV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             HV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED hv_wine LABELS wine TIMEOUT 600
                       ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX};HV_WINE_RUN=${HV_WINE_RUN}")
  if(ARG_PROPERTIES)
    set_tests_properties(${name} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# The programs and their tests: one fragment per program, so each owner adds targets in a file of their own.
file(GLOB HV_WIN32_FRAGMENTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/win32/*.cmake)
list(SORT HV_WIN32_FRAGMENTS)
foreach(fragment ${HV_WIN32_FRAGMENTS})
  include(${fragment})
endforeach()
