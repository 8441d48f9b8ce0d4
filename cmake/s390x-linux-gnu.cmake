# Cross build for a big-endian host: 64-bit s390x Linux, with Debian's cross
# compiler (g++-s390x-linux-gnu) and the programs, tests included, run under
# the user-mode emulator (qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(BTRON_TARGET_ROOT /usr/s390x-linux-gnu)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)

# Libraries and headers of the target only; programs of the host.
set(CMAKE_FIND_ROOT_PATH ${BTRON_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest, test discovery and the scripts that tests start run every target
# program through this; -L gives it the target's loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${BTRON_TARGET_ROOT})
