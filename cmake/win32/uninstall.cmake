# HVFONERM64, the uninstaller (uninstall/), and HvWow, the WOW64 probe (wow64probe/).

# --- HvWow.dll: no C runtime; one export, "HviIsWow64" at ordinal 1, undecorated (the .def file); the only
# import is GetSystemWow64DirectoryA from KERNEL32, bound statically so that the library refuses to load
# where KERNEL32 lacks it.
set(HV_HVWOW_SOURCES ${CMAKE_SOURCE_DIR}/wow64probe/HvWow.cpp ${CMAKE_SOURCE_DIR}/wow64probe/HvWow.def)
set(HV_HVWOW_COMPILE_OPTIONS -fno-exceptions -fno-rtti)
set(HV_HVWOW_LINK_OPTIONS -nostdlib -Wl,--subsystem,windows)
set(HV_HVWOW_CHECK ${CMAKE_SOURCE_DIR}/wintest/uninstall/check-hvwow.sh)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  set(HV_HVWOW_ENTRY _DllMain@12)
  set(HV_HVWOW_MAGIC PE32)
else()
  set(HV_HVWOW_ENTRY DllMain)
  set(HV_HVWOW_MAGIC PE32+)
endif()
add_library(HvWow SHARED ${HV_HVWOW_SOURCES})
set_target_properties(HvWow PROPERTIES PREFIX "" IMPORT_PREFIX "" OUTPUT_NAME HvWow
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/wow64probe)
target_compile_options(HvWow PRIVATE ${HV_HVWOW_COMPILE_OPTIONS})
target_link_options(HvWow PRIVATE ${HV_HVWOW_LINK_OPTIONS} -Wl,-e,${HV_HVWOW_ENTRY})
target_link_libraries(HvWow PRIVATE kernel32)
# Every build checks the image it made: the i686 one cannot run here, so inspection is its test.
add_custom_command(TARGET HvWow POST_BUILD
                   COMMAND ${HV_HVWOW_CHECK} ${HV_MINGW_OBJDUMP} $<TARGET_FILE:HvWow> ${HV_HVWOW_MAGIC}
                   VERBATIM)

# --- hvfonerm.exe: the uninstaller. Its logic sits in a library that the tests link as well.
file(GLOB HV_UNINSTALL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/uninstall/*.cpp)
list(REMOVE_ITEM HV_UNINSTALL_SOURCES ${CMAKE_SOURCE_DIR}/uninstall/App.cpp)
add_library(hvuninstall STATIC ${HV_UNINSTALL_SOURCES})
target_include_directories(hvuninstall PUBLIC ${CMAKE_SOURCE_DIR}/uninstall)
target_link_libraries(hvuninstall PUBLIC hvwincommon hvmfc setupapi advapi32 user32 kernel32)

add_executable(hvfonerm WIN32 ${CMAKE_SOURCE_DIR}/uninstall/App.cpp ${CMAKE_SOURCE_DIR}/uninstall/hvfonerm.rc)
set_target_properties(hvfonerm PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/uninstall)
target_link_libraries(hvfonerm PRIVATE hvuninstall hvmfc_winmain)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
  # The 32-bit program must load on Windows 98 and 2000: the calls of later systems are looked up at run
  # time, never imported.
  add_custom_command(TARGET hvfonerm POST_BUILD
                     COMMAND ${CMAKE_SOURCE_DIR}/wintest/uninstall/check-imports.sh ${HV_MINGW_OBJDUMP}
                             $<TARGET_FILE:hvfonerm>
                     VERBATIM)
endif()

# --- Tests (x86-64 under Wine).
if(HV_WIN_RUNS_TESTS)
  set(HV_UNINSTALL_TEST_DIR ${CMAKE_BINARY_DIR}/wintest/uninstall)

  # A stand-in for the companion removal library, beside the test program (the program's own folder).
  add_library(hvfonerm_fake SHARED ${CMAKE_SOURCE_DIR}/wintest/uninstall/FakeCompanion.cpp)
  set_target_properties(hvfonerm_fake PROPERTIES PREFIX "" OUTPUT_NAME hvfonerm
                        RUNTIME_OUTPUT_DIRECTORY ${HV_UNINSTALL_TEST_DIR})

  # The i686 HvWow as it ships, built beside this x86-64 tree so that ctest inspects it too.
  set(HV_HVWOW_I686 ${CMAKE_BINARY_DIR}/wow64probe/i686/HvWow.dll)
  add_custom_command(OUTPUT ${HV_HVWOW_I686}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/wow64probe/i686
                     COMMAND i686-w64-mingw32-g++-win32 -O2 -Wall -Wextra -Werror ${HV_HVWOW_COMPILE_OPTIONS}
                             -shared ${HV_HVWOW_LINK_OPTIONS} -Wl,-e,_DllMain@12 -o ${HV_HVWOW_I686}
                             ${HV_HVWOW_SOURCES} -lkernel32
                     DEPENDS ${HV_HVWOW_SOURCES} VERBATIM)
  add_custom_target(HvWow_i686 ALL DEPENDS ${HV_HVWOW_I686})
  add_test(NAME hvwow_image_i686 COMMAND ${HV_HVWOW_CHECK} i686-w64-mingw32-objdump ${HV_HVWOW_I686} PE32)
  add_test(NAME hvwow_image_x86_64 COMMAND ${HV_HVWOW_CHECK} ${HV_MINGW_OBJDUMP} $<TARGET_FILE:HvWow> PE32+)

  file(GLOB HV_UNINSTALL_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/wintest/uninstall/*Test.cpp)
  hv_add_win_test(test_uninstall ${HV_UNINSTALL_TEST_SOURCES} ${CMAKE_SOURCE_DIR}/uninstall/hvfonerm.rc
                  LIBRARIES hvuninstall)
  set_target_properties(test_uninstall PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HV_UNINSTALL_TEST_DIR})
  add_dependencies(test_uninstall hvfonerm_fake HvWow hvfonerm)

  # The removal runs only on the 5.x family: the main run sees Windows XP, a copy of the program sees
  # Windows 7, and one run has a Japanese system.
  add_custom_command(TARGET test_uninstall POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:test_uninstall>
                             ${HV_UNINSTALL_TEST_DIR}/test_uninstall_win7.exe)
  add_test(NAME test_uninstall_versions
           COMMAND ${CMAKE_SOURCE_DIR}/wintest/uninstall/set-wine-versions.sh
                   test_uninstall.exe=winxp test_uninstall_win7.exe=win7)
  set_tests_properties(test_uninstall_versions PROPERTIES FIXTURES_REQUIRED hv_wine
                       FIXTURES_SETUP hv_uninstall_versions
                       ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX};HV_WINE_RUN=${HV_WINE_RUN}")
  add_test(NAME test_uninstall_win7 COMMAND ${HV_WINE_RUN} ${HV_UNINSTALL_TEST_DIR}/test_uninstall_win7.exe
           --gtest_color=no --gtest_filter=Win7*)
  add_test(NAME test_uninstall_japanese COMMAND test_uninstall --gtest_color=no --gtest_filter=Japanese*)
  set_tests_properties(test_uninstall test_uninstall_win7 PROPERTIES
                       FIXTURES_REQUIRED "hv_wine;hv_uninstall_versions" RESOURCE_LOCK hv_uninstall_prefix)
  set_tests_properties(test_uninstall_japanese PROPERTIES FIXTURES_REQUIRED "hv_wine;hv_uninstall_versions"
                       LABELS wine TIMEOUT 300
                       ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX};LANG=ja_JP.UTF-8;LC_ALL=ja_JP.UTF-8")
  set_tests_properties(test_uninstall_win7 PROPERTIES LABELS wine TIMEOUT 300
                       ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX};HV_WINE_RUN=${HV_WINE_RUN}")
endif()
