# Cross-build for 32-bit Windows with mingw-w64 (posix thread model); test programs run through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER   i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER  i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Every .exe runs on a bare Windows machine: no libwinpthread, libgcc or libstdc++ DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/run-wine.sh")
# SSE2, the Pentium 4's set, which every processor that runs a supported Windows has: the decoders' 8- and
# 16-byte copies become single moves. Tuned for current processors rather than for the Pentium 4 itself.
set(CMAKE_C_FLAGS_INIT "-march=pentium4 -mtune=generic")
set(CMAKE_CXX_FLAGS_INIT "-march=pentium4 -mtune=generic")
