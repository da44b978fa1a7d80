# Which NatsLink the engine is built with: the NATS C client where
# cmake/nats.cmake found one (kiv::nats), else the stand-in that answers that
# this build cannot reach a broker (src/bridge/nats_client_none.cpp).
if(KIV_HAVE_NATS)
  set(KIV_NATS_SOURCE src/bridge/nats_client_cnats.cpp)
  set(KIV_NATS_LINK kiv::nats)
  if(NOT KIV_NATS_STATIC)
    # Debian's client is shared only: executables are then linked dynamically.
    set_property(TARGET kiv_exe_settings PROPERTY INTERFACE_LINK_OPTIONS "")
  endif()
else()
  set(KIV_NATS_SOURCE src/bridge/nats_client_none.cpp)
  set(KIV_NATS_LINK "")
endif()
