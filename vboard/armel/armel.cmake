# The board's emulation layer for armel programs (a daemon or a tool built
# for the device): the native bridge is part of the board; the interposer is
# built with the cross compiler, lives in the build tree only and is never
# installed. Without qemu-arm or the cross compiler the board runs native
# programs only and says so when handed an armel one.
find_program(VBOARD_QEMU_ARM qemu-arm)
find_program(VBOARD_ARMEL_CC arm-linux-gnueabi-gcc)
set(VBOARD_ARMEL_SYSROOT /usr/arm-linux-gnueabi CACHE PATH "armel C library the emulator loads programs with")

target_sources(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR}/bridge.cpp)
target_include_directories(vboard PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_definitions(vboard PRIVATE VBOARD_ARMEL_SYSROOT="${VBOARD_ARMEL_SYSROOT}")

if(VBOARD_QEMU_ARM AND VBOARD_ARMEL_CC)
  set(VBOARD_ARMEL_PRELOAD ${CMAKE_CURRENT_BINARY_DIR}/libvboard_armel.so)
  add_custom_command(OUTPUT ${VBOARD_ARMEL_PRELOAD}
    COMMAND ${VBOARD_ARMEL_CC} -std=gnu11 -O2 -g -fPIC -shared -fvisibility=hidden
            -Wall -Wextra -Werror -I${CMAKE_CURRENT_LIST_DIR}
            -o ${VBOARD_ARMEL_PRELOAD} ${CMAKE_CURRENT_LIST_DIR}/preload.c
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/preload.c ${CMAKE_CURRENT_LIST_DIR}/bridge_proto.h
    COMMENT "Building the board's armel interposer"
    VERBATIM)
  add_custom_target(vboard_armel_preload DEPENDS ${VBOARD_ARMEL_PRELOAD})
  add_dependencies(vboard vboard_armel_preload)
  target_compile_definitions(vboard PRIVATE
    VBOARD_QEMU_ARM="${VBOARD_QEMU_ARM}" VBOARD_ARMEL_PRELOAD="${VBOARD_ARMEL_PRELOAD}")
endif()
