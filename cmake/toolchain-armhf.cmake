# Cross build for armhf Debian boards, with Debian's multiarch packages:
# crossbuild-essential-armhf and the :armhf -dev libraries (scripts/cross.sh installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# The target's libraries live beside the host's, under /usr/lib/arm-linux-gnueabihf: search the
# system for them, never for programs to run.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under qemu-user; the target's loader and libraries are installed at
# their multiarch places, so no library prefix is needed.
find_program(RCNODE_QEMU qemu-arm)
if(RCNODE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RCNODE_QEMU})
endif()

# The package's architecture.
set(RCNODE_DEB_ARCHITECTURE armhf)
