# 32-bit ARM (armhf): the older MPC models. Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The ARM builds of Debian's own libc, libstdc++ and the test libraries are
# installed side by side with the host's (multiarch), so the emulator takes the
# loader from / as well: the cross toolchain's older loader with the newer libc
# crashes as soon as a program starts a thread or forks.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
