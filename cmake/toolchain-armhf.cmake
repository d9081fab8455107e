# Cross build for 32-bit ARM Linux (armhf) with Debian's multiarch packages:
# g++-arm-linux-gnueabihf, and libre2-dev, libgtest-dev and libgmock-dev for
# armhf. The tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QV_ARM_TRIPLE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${QV_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QV_ARM_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QV_ARM_TRIPLE})
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${QV_ARM_TRIPLE})
# GCC notes on ARM that the passing of some argument types changed in GCC 7.1;
# everything here is built by one compiler, so the notes are noise.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Libraries and CMake packages are looked up in the multiarch directories of
# this architecture (/usr/lib/arm-linux-gnueabihf); headers are shared.
# pkg-config answers with the armhf .pc files, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QV_ARM_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
