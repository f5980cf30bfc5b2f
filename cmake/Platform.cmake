# Extra build needs of the platform stand-ins.
# Pool tags are written as multi-character constants ('EMIT') and drivers carry code-section pragmas, as on the
# platform; neither is a fault here.
target_compile_options(hvplatform PUBLIC -Wno-multichar -Wno-unknown-pragmas)

# The signal-processing kit computes its FFTs with FFTW (double and single precision).
# Its static archives when installed: a program then resolves none of the library's symbols as it starts.
find_package(PkgConfig REQUIRED)
pkg_check_modules(HV_FFTW3 REQUIRED IMPORTED_TARGET fftw3 fftw3f)
find_library(HV_FFTW3_ARCHIVE NAMES libfftw3.a HINTS ${HV_FFTW3_LIBRARY_DIRS})
find_library(HV_FFTW3F_ARCHIVE NAMES libfftw3f.a HINTS ${HV_FFTW3_LIBRARY_DIRS})
if(HV_FFTW3_ARCHIVE AND HV_FFTW3F_ARCHIVE)
  target_include_directories(hvplatform PUBLIC ${HV_FFTW3_INCLUDE_DIRS})
  target_link_libraries(hvplatform PUBLIC ${HV_FFTW3_ARCHIVE} ${HV_FFTW3F_ARCHIVE} m)
else()
  target_link_libraries(hvplatform PUBLIC PkgConfig::HV_FFTW3)
endif()
target_include_directories(hvplatform PRIVATE ${CMAKE_SOURCE_DIR}/platform/ipp/src)

# The kit allocates through two hooks that its client, the driver, defines (IppAllocateHook and IppFreeHook):
# the two static libraries refer to each other.
target_link_libraries(hvplatform INTERFACE "$<LINK_ONLY:hvphone>")
