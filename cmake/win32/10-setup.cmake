# LARKVOICE, the setup launcher (setup/), and its tests (wintest/setup/).
#
#   hvsetup            everything of the launcher but its application object: setup/*.cpp, the work step
#                      setup/payload/UnpackAndInstall.cpp, and the payload library hvsetuppayload
#   LARKVOICE          the program (setup/main.cpp and the resources setup/LARKVOICE.rc)
#   larkvoice_testhost the program with fakes behind its seams (wintest/setup/testhost), for tests that run
#                      the whole launcher under Wine
#   HV_SETUP_RESOURCES the resource script, for test programs that need the launcher's templates and texts

set(HV_SETUP_DIR ${CMAKE_SOURCE_DIR}/setup)
set(HV_SETUP_RESOURCES ${HV_SETUP_DIR}/LARKVOICE.rc)
file(GLOB HV_SETUP_SOURCES CONFIGURE_DEPENDS ${HV_SETUP_DIR}/*.cpp)
list(REMOVE_ITEM HV_SETUP_SOURCES ${HV_SETUP_DIR}/main.cpp)
# The work step. The rest of the payload (chain reader, ZIP kit) is the library hvsetuppayload of
# cmake/win32/payload.cmake.
list(APPEND HV_SETUP_SOURCES ${HV_SETUP_DIR}/payload/UnpackAndInstall.cpp)

add_library(hvsetup STATIC ${HV_SETUP_SOURCES})
target_include_directories(hvsetup PUBLIC ${HV_SETUP_DIR})
target_link_libraries(hvsetup PUBLIC $<TARGET_NAME_IF_EXISTS:hvsetuppayload> hvwincommon hvmfc setupapi shell32)

add_executable(LARKVOICE WIN32 ${HV_SETUP_DIR}/main.cpp ${HV_SETUP_RESOURCES})
target_link_libraries(LARKVOICE PRIVATE hvsetup hvmfc_winmain)

if(HV_WIN_RUNS_TESTS)
  add_executable(larkvoice_testhost WIN32 ${CMAKE_SOURCE_DIR}/wintest/setup/testhost/TestHost.cpp
                                          ${HV_SETUP_RESOURCES})
  target_link_libraries(larkvoice_testhost PRIVATE hvsetup hvmfc_winmain hvwintestsupport)

  file(GLOB HV_SETUP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/wintest/setup/*.cpp)
  hv_add_win_test(win_setup ${HV_SETUP_TEST_SOURCES} ${HV_SETUP_RESOURCES} LIBRARIES hvsetup)
  add_dependencies(win_setup larkvoice_testhost LARKVOICE)
  target_compile_definitions(win_setup PRIVATE
    HV_LARKVOICE_EXE="$<TARGET_FILE_NAME:LARKVOICE>"
    HV_TESTHOST_EXE="$<TARGET_FILE_NAME:larkvoice_testhost>")

  # LoadString under four system languages, each in a prefix made under its LANG.
  foreach(lang de_DE ja_JP ru_RU zh_HK)
    add_test(NAME win_setup_language_${lang}
             COMMAND ${CMAKE_SOURCE_DIR}/wintest/setup/check-language.sh ${HV_WINE_RUN} $<TARGET_FILE:win_setup>
                     ${lang}.UTF-8)
    set_tests_properties(win_setup_language_${lang} PROPERTIES LABELS wine TIMEOUT 300
                         ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX}")
  endforeach()

  # The images as they ship, read back with the toolchain's objdump and windres; the i686 one is built here
  # (preset win32) because this machine cannot run it.
  add_test(NAME larkvoice_image_x86_64
           COMMAND python3 ${CMAKE_SOURCE_DIR}/wintest/setup/check_image.py ${HV_MINGW_OBJDUMP}
                   ${HV_MINGW_TRIPLE}-windres $<TARGET_FILE:LARKVOICE> PE32+)
  # A screenshot of the dialog under Xvfb for a person to look at: build/win64/artifacts/larkvoice-dialog.png.
  find_program(HV_XVFB Xvfb)
  find_program(HV_IMPORT import)
  if(HV_XVFB AND HV_IMPORT)
    add_test(NAME larkvoice_screenshot
             COMMAND ${CMAKE_SOURCE_DIR}/wintest/setup/screenshot.sh ${HV_WINE_RUN}
                     $<TARGET_FILE:larkvoice_testhost> ${CMAKE_BINARY_DIR}/artifacts/larkvoice-dialog.png)
    set_tests_properties(larkvoice_screenshot PROPERTIES LABELS wine TIMEOUT 300
                         ENVIRONMENT "WINEPREFIX=${HV_WINE_PREFIX}")
  endif()
  add_test(NAME larkvoice_image_i686 COMMAND ${CMAKE_SOURCE_DIR}/wintest/setup/check-i686.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(larkvoice_image_i686 PROPERTIES TIMEOUT 900)
endif()
