# 32-bit ARM (armhf: ARMv7, hard float) on Debian's cross toolchain, tests under qemu-arm.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(VEXLOR_CROSS_TRIPLET arm-linux-gnueabihf)
set(VEXLOR_CROSS_PROCESSOR armv7l)
set(VEXLOR_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
