# Dependencies of the native build, from Debian's packages.
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)

# SQLite: compiled from the amalgamation of Debian's source package when
# KIV_SQLITE_SOURCE_DIR names a folder holding sqlite3.c and sqlite3.h
# (scripts/windows-deps.sh makes one), without what kiv does not use: Debian's
# library registers full-text search, R-tree and the other extensions with
# every connection it opens. Otherwise Debian's library: the static archive
# when executables are linked statically.
set(KIV_SQLITE_SOURCE_DIR "" CACHE PATH "Folder of the SQLite amalgamation to compile (optional)")
if(KIV_SQLITE_SOURCE_DIR AND EXISTS ${KIV_SQLITE_SOURCE_DIR}/sqlite3.c)
  include(cmake/sqlite-lean.cmake)
  add_library(kiv_sqlite_lean STATIC ${KIV_SQLITE_SOURCE_DIR}/sqlite3.c)
  target_compile_definitions(kiv_sqlite_lean PRIVATE ${KIV_SQLITE_LEAN_DEFINITIONS})
  target_compile_options(kiv_sqlite_lean PRIVATE -O2 -w)
  target_include_directories(kiv_sqlite_lean PUBLIC ${KIV_SQLITE_SOURCE_DIR})
  target_link_libraries(kiv_sqlite_lean PUBLIC m Threads::Threads)
  add_library(kiv::sqlite3 ALIAS kiv_sqlite_lean)
elseif(KIV_STATIC AND NOT KIV_SANITIZE AND NOT KIV_TSAN)
  find_library(KIV_SQLITE_LIB NAMES libsqlite3.a sqlite3 REQUIRED)
else()
  find_library(KIV_SQLITE_LIB NAMES sqlite3 REQUIRED)
endif()
if(NOT TARGET kiv::sqlite3)
  find_path(KIV_SQLITE_INCLUDE sqlite3.h REQUIRED)
  add_library(kiv::sqlite3 INTERFACE IMPORTED)
  target_link_libraries(kiv::sqlite3 INTERFACE ${KIV_SQLITE_LIB} ${CMAKE_DL_LIBS} m Threads::Threads)
  target_include_directories(kiv::sqlite3 INTERFACE ${KIV_SQLITE_INCLUDE})
endif()

add_library(kiv::headers INTERFACE IMPORTED)
target_link_libraries(kiv::headers INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11)

add_library(kiv::system INTERFACE IMPORTED)
target_link_libraries(kiv::system INTERFACE Threads::Threads)
