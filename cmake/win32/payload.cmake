# The launcher's payload for Windows: the ZIP kit on zlib, the chain reader, the package INI and entry
# dispatch and their Win32 side; its Wine tests and the small programs those tests start.

# zlib is linked statically like the rest of the runtime: the launcher is one self-contained program file.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

add_library(hvziparchive STATIC ${CMAKE_SOURCE_DIR}/platform/ziparchive/ZipArchive.cpp)
target_include_directories(hvziparchive PUBLIC ${CMAKE_SOURCE_DIR}/platform/ziparchive/include)
target_link_libraries(hvziparchive PUBLIC ZLIB::ZLIB)

# The payload code without the dialog's work step (setup/payload/UnpackAndInstall.cpp, which the launcher's
# library hvsetup compiles): linked by the launcher and by the tests of its parts.
add_library(hvsetuppayload STATIC
  ${CMAKE_SOURCE_DIR}/setup/payload/PayloadChain.cpp
  ${CMAKE_SOURCE_DIR}/setup/payload/PackageInstall.cpp
  ${CMAKE_SOURCE_DIR}/setup/payload/Win32Payload.cpp)
target_include_directories(hvsetuppayload PUBLIC ${CMAKE_SOURCE_DIR}/setup/payload)
target_link_libraries(hvsetuppayload PUBLIC hvziparchive)

# The packer's chain writer, for tests that pack a launcher.
add_library(hvpayloadwriter STATIC ${CMAKE_SOURCE_DIR}/tools/packer/ChainWriter.cpp)
target_include_directories(hvpayloadwriter PUBLIC ${CMAKE_SOURCE_DIR}/tools/packer)
target_link_libraries(hvpayloadwriter PUBLIC hvsetuppayload)

if(HV_WIN_RUNS_TESTS)
  # Stand-ins for the driver setup program and the application's setup: they log their command lines.
  add_executable(hv_fake_driversetup WIN32 ${CMAKE_SOURCE_DIR}/wintest/payload/fake_driversetup.cpp)
  add_executable(hv_fake_mainsetup WIN32 ${CMAKE_SOURCE_DIR}/wintest/payload/fake_mainsetup.cpp)

  # The archives of the native tests, made on the build machine with Info-ZIP zip and Python's zipfile.
  find_program(HV_PYTHON3 python3 REQUIRED)
  set(HV_PAYLOAD_FIXTURES ${CMAKE_BINARY_DIR}/payload-fixtures)
  add_custom_command(OUTPUT ${HV_PAYLOAD_FIXTURES}/infozip-deflated.zip
    COMMAND ${HV_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/payload/make_zip_fixtures.py ${HV_PAYLOAD_FIXTURES}
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/payload/make_zip_fixtures.py
    COMMENT "Payload test archives")
  add_custom_target(hv_payload_fixtures DEPENDS ${HV_PAYLOAD_FIXTURES}/infozip-deflated.zip)

  hv_add_win_test(win_payload ${CMAKE_SOURCE_DIR}/wintest/payload/PayloadWinTest.cpp
    LIBRARIES hvsetuppayload)
  target_include_directories(win_payload PRIVATE ${CMAKE_SOURCE_DIR}/wintest/payload)
  add_dependencies(win_payload hv_fake_driversetup hv_payload_fixtures)
endif()

# The whole launcher under Wine, on the launcher's test host (cmake/win32/10-setup.cmake).
if(HV_WIN_RUNS_TESTS AND TARGET larkvoice_testhost)
  set(HV_PAYLOAD_PACKAGE ${CMAKE_BINARY_DIR}/payload-package)
  add_custom_command(OUTPUT ${HV_PAYLOAD_PACKAGE}/driver.zip
    COMMAND ${HV_PYTHON3} ${CMAKE_SOURCE_DIR}/wintest/payload/make_package.py ${HV_PAYLOAD_PACKAGE}
            $<TARGET_FILE:hv_fake_driversetup> $<TARGET_FILE:hv_fake_mainsetup>
    DEPENDS ${CMAKE_SOURCE_DIR}/wintest/payload/make_package.py hv_fake_driversetup hv_fake_mainsetup
    COMMENT "Payload test package")
  add_custom_target(hv_payload_package DEPENDS ${HV_PAYLOAD_PACKAGE}/driver.zip)

  hv_add_win_test(win_payload_e2e ${CMAKE_SOURCE_DIR}/wintest/payload/EndToEndTest.cpp
    LIBRARIES hvpayloadwriter)
  target_include_directories(win_payload_e2e PRIVATE ${CMAKE_SOURCE_DIR}/wintest/payload)
  target_compile_definitions(win_payload_e2e PRIVATE HV_TESTHOST_EXE="$<TARGET_FILE_NAME:larkvoice_testhost>")
  add_dependencies(win_payload_e2e larkvoice_testhost hv_fake_driversetup hv_fake_mainsetup hv_payload_package
                   hv_payload_fixtures)
endif()
