# Cross-building the Windows program on Debian with mingw-w64 (posix threads), against the
# libraries scripts/install-windows-deps builds into ~/.cache/tarvel/windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_tarvel_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tarvel_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tarvel_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_tarvel_host}-windres)

if(NOT TARVEL_WINDOWS_DEPS)
  if(DEFINED ENV{TARVEL_WINDOWS_DEPS})
    set(TARVEL_WINDOWS_DEPS "$ENV{TARVEL_WINDOWS_DEPS}")
  else()
    set(TARVEL_WINDOWS_DEPS "$ENV{HOME}/.cache/tarvel/windows")
  endif()
endif()
set(TARVEL_WINDOWS_DEPS "${TARVEL_WINDOWS_DEPS}" CACHE PATH "Folder made by scripts/install-windows-deps")
set(_tarvel_prefix "${TARVEL_WINDOWS_DEPS}/prefix")

set(CMAKE_FIND_ROOT_PATH ${_tarvel_prefix} /usr/${_tarvel_host})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix holds static libraries: pkg-config must name their private dependencies too, and
# must never see the build machine's own .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${_tarvel_prefix}/lib/pkgconfig:/usr/${_tarvel_host}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static CACHE STRING "")
set(OPENSSL_ROOT_DIR "${_tarvel_prefix}" CACHE PATH "")
set(OPENSSL_USE_STATIC_LIBS ON CACHE BOOL "")
set(BOOST_ROOT "${_tarvel_prefix}" CACHE PATH "")
set(Boost_NO_BOOST_CMAKE ON CACHE BOOL "")
set(Boost_USE_STATIC_LIBS ON CACHE BOOL "")

# Qt's build tools (moc, rcc, uic) are the build machine's own.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")

# Test programs run under Wine, in a Wine prefix of this build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;--wineprefix;${CMAKE_BINARY_DIR}/wineprefix;--deps;${TARVEL_WINDOWS_DEPS}")
