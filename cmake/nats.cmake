# The NATS C client, as the one target kiv::nats, for both builds.
#
# KIV_NATS_DIR is the folder of scripts/nats-deps.sh (include/ and
# lib/libnats_static.a). When it holds the static client, kiv::nats is that
# archive with what it needs from the system. Otherwise the native build takes
# Debian's shared libnats (libnats-dev), and the Windows build has no client.
#
# Sets, for the rest of the build:
#   KIV_HAVE_NATS     ON when kiv::nats exists
#   KIV_NATS_STATIC   ON when kiv::nats is the static archive; a target that
#                     links the shared client cannot be linked with -static
#                     (kiv_exe_settings), so it must leave that out
set(KIV_NATS_DIR "" CACHE PATH "Folder prepared by scripts/nats-deps.sh")
set(KIV_HAVE_NATS OFF)
set(KIV_NATS_STATIC OFF)

if(KIV_NATS_DIR AND EXISTS ${KIV_NATS_DIR}/lib/libnats_static.a AND EXISTS ${KIV_NATS_DIR}/include/nats/nats.h)
  add_library(kiv::nats STATIC IMPORTED)
  set_target_properties(kiv::nats PROPERTIES
    IMPORTED_LOCATION ${KIV_NATS_DIR}/lib/libnats_static.a
    INTERFACE_INCLUDE_DIRECTORIES ${KIV_NATS_DIR}/include)
  if(WIN32)
    # Built without TLS (scripts/nats-deps.sh).
    set_property(TARGET kiv::nats PROPERTY INTERFACE_LINK_LIBRARIES "ws2_32;Threads::Threads")
  else()
    if(KIV_STATIC AND NOT KIV_SANITIZE AND NOT KIV_TSAN)
      set(OPENSSL_USE_STATIC_LIBS TRUE)
    endif()
    find_package(OpenSSL REQUIRED)
    set_property(TARGET kiv::nats PROPERTY INTERFACE_LINK_LIBRARIES
      "OpenSSL::SSL;OpenSSL::Crypto;${CMAKE_DL_LIBS};Threads::Threads")
  endif()
  set(KIV_HAVE_NATS ON)
  set(KIV_NATS_STATIC ON)
elseif(NOT WIN32)
  # Debian's cnats-config.cmake names a static archive that the package does
  # not ship, so find_package(cnats) fails: the library is found by hand.
  find_library(KIV_NATS_SHARED_LIB NAMES libnats.so nats)
  find_path(KIV_NATS_INCLUDE nats/nats.h)
  if(KIV_NATS_SHARED_LIB AND KIV_NATS_INCLUDE)
    add_library(kiv::nats SHARED IMPORTED)
    set_target_properties(kiv::nats PROPERTIES
      IMPORTED_LOCATION ${KIV_NATS_SHARED_LIB}
      INTERFACE_INCLUDE_DIRECTORIES ${KIV_NATS_INCLUDE}
      INTERFACE_LINK_LIBRARIES Threads::Threads)
    set(KIV_HAVE_NATS ON)
  endif()
endif()

if(KIV_HAVE_NATS)
  if(KIV_NATS_STATIC)
    message(STATUS "NATS C client: static, ${KIV_NATS_DIR}")
  else()
    message(STATUS "NATS C client: Debian's shared ${KIV_NATS_SHARED_LIB} (no static client in KIV_NATS_DIR)")
  endif()
else()
  message(STATUS "NATS C client: none (no static client in KIV_NATS_DIR '${KIV_NATS_DIR}')")
endif()
