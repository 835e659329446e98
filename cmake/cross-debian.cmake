# Shared by the toolchain files of Debian's cross compilers: set
# TESSIK_CROSS_TRIPLET and TESSIK_CROSS_QEMU, then include this file.
#
# No sysroot: the multiarch layout keeps the target's libraries and package
# files in /usr/lib/<triplet>, which CMAKE_LIBRARY_ARCHITECTURE selects, and
# the cross compiler already searches /usr/include/<triplet>. The test
# programs run under qemu-user, which finds the target's loader and the
# multiarch libraries of the host system by itself (no -L sysroot: that
# mixes loaders).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSIK_CROSS_TRIPLET})
set(CMAKE_C_COMPILER ${TESSIK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TESSIK_CROSS_TRIPLET}-g++)

# pkg-config answers for the target: the cross wrapper reads the target's
# multiarch .pc files only, and the search path says the same to any other
# pkg-config run from CMake.
set(PKG_CONFIG_EXECUTABLE ${TESSIK_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for ${TESSIK_CROSS_TRIPLET}")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${TESSIK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

find_program(TESSIK_QEMU ${TESSIK_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSIK_QEMU})
