# arm64 (AArch64) on Debian's cross toolchain, tests under qemu-aarch64.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(VEXLOR_CROSS_TRIPLET aarch64-linux-gnu)
set(VEXLOR_CROSS_PROCESSOR aarch64)
set(VEXLOR_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
