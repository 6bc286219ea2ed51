# Cross build for a Debian board with Debian's multiarch packages: crossbuild-essential-<arch>
# and the :<arch> -dev libraries (scripts/cross.sh installs them). Included by each
# cmake/toolchain-<arch>.cmake, which sets RCNODE_CROSS_PROCESSOR, RCNODE_CROSS_TRIPLET and
# RCNODE_CROSS_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${RCNODE_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${RCNODE_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${RCNODE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RCNODE_CROSS_TRIPLET}-g++)

# The target's libraries live beside the host's, under /usr/lib/<triplet>: search the
# system for them, never for programs to run.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${RCNODE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs run under qemu-user; the target's loader and libraries are installed at
# their multiarch places, so no library prefix is needed.
find_program(RCNODE_QEMU ${RCNODE_CROSS_QEMU})
if(RCNODE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RCNODE_QEMU})
endif()
