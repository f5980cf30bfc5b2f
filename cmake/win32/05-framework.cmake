# Tests of the application framework (platform/mfc) and of the shared helpers (common/).
file(GLOB HV_FRAMEWORK_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/wintest/common/tests/*.cpp
     ${CMAKE_SOURCE_DIR}/wintest/common/tests/*.rc)
hv_add_win_test(win_framework ${HV_FRAMEWORK_TEST_SOURCES} LIBRARIES hvwincommon hvmfc)
