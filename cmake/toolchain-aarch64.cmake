# Cross build for arm64 Debian boards, with Debian's multiarch packages:
# crossbuild-essential-arm64 and the :arm64 -dev libraries (scripts/cross.sh installs them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The target's libraries live beside the host's, under /usr/lib/aarch64-linux-gnu: search the
# system for them, never for programs to run.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under qemu-user; the target's loader and libraries are installed at
# their multiarch places, so no library prefix is needed.
find_program(RCNODE_QEMU qemu-aarch64)
if(RCNODE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RCNODE_QEMU})
endif()

# The package's architecture.
set(RCNODE_DEB_ARCHITECTURE arm64)
