# Cross build for arm64 Debian boards (the rest in toolchain-debian-cross.cmake).
set(RCNODE_CROSS_PROCESSOR aarch64)
set(RCNODE_CROSS_TRIPLET aarch64-linux-gnu)
set(RCNODE_CROSS_QEMU qemu-aarch64)
# The package's architecture (scripts/package.sh reads this line).
set(RCNODE_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
