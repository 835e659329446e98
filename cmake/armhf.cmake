# Cross build for 32-bit ARM hard-float (Debian armhf) against the multiarch
# libraries that scripts/setup-armhf.sh installs; the test programs run under
# qemu-arm, which finds /lib/ld-linux-armhf.so.3 and the multiarch libraries
# of the host system by itself (no -L sysroot: that mixes loaders).
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
#   cmake ... -DTESSIK_TIME64=ON    64-bit time_t and off_t
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")

find_program(TESSIK_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSIK_QEMU_ARM})

# No sysroot: the multiarch layout keeps armhf libraries and package files in
# /usr/lib/arm-linux-gnueabihf, which CMAKE_LIBRARY_ARCHITECTURE selects, and
# the cross compiler already searches /usr/include/arm-linux-gnueabihf.

# GCC notes that ARM's passing of some aggregates changed in GCC 7.1; everything
# here is built by one compiler, so the note says nothing.
#
# TESSIK_TIME64=ON: the C library's 64-bit time and file offsets (where Debian
# takes armhf): struct timeval, struct v4l2_buffer and the buffer request codes
# grow. These seed CMAKE_<LANG>_FLAGS on a build directory's first configure only.
set(tessik_armhf_defines "")
if(TESSIK_TIME64)
  set(tessik_armhf_defines "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
endif()
set(CMAKE_C_FLAGS_INIT "${tessik_armhf_defines}")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi ${tessik_armhf_defines}")
