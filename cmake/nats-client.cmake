# Which NatsLink each executable is built with.
#
# kiv_engine holds the stand-in that answers that this build cannot reach a
# broker (src/bridge/nats_client_none.cpp), so dorv and every test program
# stay linked as before (statically) and never load a NATS client. Where
# cmake/nats.cmake found the client (kiv::nats), the object library
# kiv_nats_client holds the real link (src/bridge/nats_client_cnats.cpp): an
# executable that links it gets its NatsLink from these objects, and the
# stand-in's archive member is then never taken (an archive member is only
# linked for symbols still undefined). Such an executable (dorv-sites, the
# site tests) must use kiv_nats_exe_settings in place of kiv_exe_settings:
# Debian's client is a shared library only, which cannot go into a -static
# executable.
# A full path: the fuzz build compiles the engine again from its own folder.
set(KIV_NATS_SOURCE ${CMAKE_SOURCE_DIR}/src/bridge/nats_client_none.cpp)

add_library(kiv_nats_exe_settings INTERFACE)
if(KIV_HAVE_NATS)
  add_library(kiv_nats_client OBJECT src/bridge/nats_client_cnats.cpp)
  target_include_directories(kiv_nats_client PUBLIC src)
  target_link_libraries(kiv_nats_client PUBLIC kiv_settings kiv::headers kiv::nats)
  if(KIV_NATS_STATIC)
    target_link_libraries(kiv_nats_exe_settings INTERFACE kiv_exe_settings)
  endif()
endif()
