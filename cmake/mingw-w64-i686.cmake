# Cross build of the user-mode programs for i686 Windows with mingw-w64 (the 32-bit deliverables; this
# machine cannot run them, so the build is checked by inspecting its PE32 images).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(HV_MINGW_TRIPLE i686-w64-mingw32)
set(HV_MINGW_THREADS win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
