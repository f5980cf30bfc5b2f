include(GoogleTest)

# Everything a test or benchmark links: the simulated handset (when built), the driver and the stand-ins.
add_library(hvtestsupport INTERFACE)
if(TARGET hvsim)
  target_link_libraries(hvtestsupport INTERFACE hvsim)
endif()
target_link_libraries(hvtestsupport INTERFACE hvphone hvplatform ZLIB::ZLIB)

# One test program per folder: tests/<name>/*.cpp -> test_<name>.
# Tests named Stress* are labelled "stress" (the ThreadSanitizer build runs only those).
function(hv_add_test_dir dir)
  get_filename_component(name ${dir} NAME)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE hvtestsupport GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE HV_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                                 HV_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
