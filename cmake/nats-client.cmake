# The NATS C client, for the bridge between sites. The one switch that picks
# where it comes from:
#   KIV_NATS_CLIENT=system  Debian's libnats-dev (a shared library: the
#                           executables are then linked dynamically)
#   KIV_NATS_CLIENT=none    no client: the bridge and remote sends answer that
#                           this build cannot reach a broker
# AUTO takes the system client where pkg-config finds it, else none.
set(KIV_NATS_CLIENT "AUTO" CACHE STRING "Where the NATS C client comes from: AUTO, system, none")

if(KIV_NATS_CLIENT STREQUAL "AUTO")
  set(KIV_NATS_CLIENT_CHOSEN none)
  if(NOT WIN32)
    find_package(PkgConfig QUIET)
    if(PkgConfig_FOUND)
      pkg_check_modules(KIV_LIBNATS QUIET IMPORTED_TARGET libnats)
      if(KIV_LIBNATS_FOUND)
        set(KIV_NATS_CLIENT_CHOSEN system)
      endif()
    endif()
  endif()
else()
  set(KIV_NATS_CLIENT_CHOSEN ${KIV_NATS_CLIENT})
endif()

add_library(kiv::nats INTERFACE IMPORTED)
if(KIV_NATS_CLIENT_CHOSEN STREQUAL "system")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KIV_LIBNATS REQUIRED IMPORTED_TARGET libnats)
  target_link_libraries(kiv::nats INTERFACE PkgConfig::KIV_LIBNATS)
  set(KIV_NATS_SOURCE src/bridge/nats_client_cnats.cpp)
  # Debian ships the client shared only.
  set(KIV_STATIC OFF)
else()
  set(KIV_NATS_SOURCE src/bridge/nats_client_none.cpp)
endif()
message(STATUS "kiv: NATS client: ${KIV_NATS_CLIENT_CHOSEN}")
