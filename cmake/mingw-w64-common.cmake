# Shared part of the mingw-w64 toolchain files; HV_MINGW_TRIPLE names the target.
# Thread model: the tests (x86-64 only) need GoogleTest, hence std::mutex, which this compiler has only in
# the posix model; the i686 deliverables, which must load on the 9x family and Windows 2000, use the win32
# model, so no winpthread (with its Vista-only imports) is linked into them.
if(NOT DEFINED HV_MINGW_THREADS)
  set(HV_MINGW_THREADS posix)
endif()
set(CMAKE_C_COMPILER ${HV_MINGW_TRIPLE}-gcc-${HV_MINGW_THREADS})
set(CMAKE_CXX_COMPILER ${HV_MINGW_TRIPLE}-g++-${HV_MINGW_THREADS})
set(CMAKE_RC_COMPILER ${HV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${HV_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${HV_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(HV_MINGW_OBJDUMP ${HV_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${HV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Self-contained images: no libgcc or libstdc++ DLLs beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Only x86-64 programs run here (Wine on a 64-bit kernel); the wrapper gives each ctest run its own prefix.
if(HV_MINGW_TRIPLE STREQUAL "x86_64-w64-mingw32" AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../wintest/common/wine-run.sh)
endif()
