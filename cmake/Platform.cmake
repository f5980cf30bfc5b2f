# Extra build needs of the platform stand-ins.
# Pool tags are written as multi-character constants ('EMIT') and drivers carry code-section pragmas, as on the
# platform; neither is a fault here.
target_compile_options(hvplatform PUBLIC -Wno-multichar -Wno-unknown-pragmas)

# The signal-processing kit computes its FFTs with FFTW (double and single precision).
find_package(PkgConfig REQUIRED)
pkg_check_modules(HV_FFTW3 REQUIRED IMPORTED_TARGET fftw3 fftw3f)
target_link_libraries(hvplatform PUBLIC PkgConfig::HV_FFTW3)
target_include_directories(hvplatform PRIVATE ${CMAKE_SOURCE_DIR}/platform/ipp/src)

# The kit allocates through two hooks that its client, the driver, defines (IppAllocateHook and IppFreeHook):
# the two static libraries refer to each other.
target_link_libraries(hvplatform INTERFACE "$<LINK_ONLY:hvphone>")
