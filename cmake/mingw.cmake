# Cross build for Windows with Debian's MinGW-w64, for the triple the toolchain file names: the
# posix thread model's compilers, which GoogleTest needs (the DLL links its run times
# statically). Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${HALVEDO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVEDO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_ASM_COMPILER ${HALVEDO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_RC_COMPILER ${HALVEDO_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${HALVEDO_MINGW_TRIPLE}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${HALVEDO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
