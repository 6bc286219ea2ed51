# Cross build for armhf Debian boards (the rest in toolchain-debian-cross.cmake).
set(RCNODE_CROSS_PROCESSOR arm)
set(RCNODE_CROSS_TRIPLET arm-linux-gnueabihf)
set(RCNODE_CROSS_QEMU qemu-arm)
# The package's architecture (scripts/package.sh reads this line).
set(RCNODE_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
