# Cross build for 64-bit ARM (Debian arm64) against the multiarch libraries
# that scripts/setup-arm64.sh installs (cmake/cross-debian.cmake).
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TESSIK_CROSS_TRIPLET aarch64-linux-gnu)
set(TESSIK_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
