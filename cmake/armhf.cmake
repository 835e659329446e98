# Cross build for 32-bit ARM hard-float (Debian armhf) against the multiarch
# libraries that scripts/setup-armhf.sh installs (cmake/cross-debian.cmake).
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
#   cmake ... -DTESSIK_TIME64=ON    64-bit time_t and off_t
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TESSIK_CROSS_TRIPLET arm-linux-gnueabihf)
set(TESSIK_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)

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
