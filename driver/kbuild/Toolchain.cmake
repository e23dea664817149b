# Debian's mingw-w64 cross compiler for 64-bit x86 of the driver's platform
# (gcc-mingw-w64-x86-64, g++-mingw-w64-x86-64, mingw-w64-x86-64-dev).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ORVIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_CXX_COMPILER ${ORVIK_MINGW_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# A kernel-mode image links no user-mode system library.
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
