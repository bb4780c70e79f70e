# What the Debian cross toolchains share: the compilers come from the cross packages
# (g++-<triplet>), the libraries and their CMake files from the multiarch packages
# (libssl-dev:<arch>, libgtest-dev:<arch>, ...) under /usr/lib/<triplet>, and the test
# binaries run under qemu-user so that gtest discovery and ctest work on an x86-64 host.
# Included by the per-target files, which set VEXLOR_CROSS_TRIPLET, VEXLOR_CROSS_PROCESSOR
# and VEXLOR_CROSS_QEMU first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VEXLOR_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${VEXLOR_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${VEXLOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VEXLOR_CROSS_TRIPLET}-g++)

# Headers such as Asio's and GoogleTest's are the same for every architecture and live in
# /usr/include; libraries are looked for under the target's multiarch folders first
# (CMAKE_LIBRARY_ARCHITECTURE) and never taken from the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${VEXLOR_CROSS_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake)

# The binaries run on the multiarch runtime (libc6:<arch>, libstdc++6:<arch>, which the
# multiarch libssl needs anyway), loader included. Not with -L /usr/<triplet>: the cross
# packages' loader there is an older glibc build than the multiarch libc.so.6 that it then
# finds, and with the two mixed the first pthread_create spins for ever.
set(CMAKE_CROSSCOMPILING_EMULATOR ${VEXLOR_CROSS_QEMU})
