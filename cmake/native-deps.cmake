# Dependencies of the native build, from Debian's packages.
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)

# SQLite: the static archive when executables are linked statically.
if(KIV_STATIC AND NOT KIV_SANITIZE AND NOT KIV_TSAN)
  find_library(KIV_SQLITE_LIB NAMES libsqlite3.a sqlite3 REQUIRED)
else()
  find_library(KIV_SQLITE_LIB NAMES sqlite3 REQUIRED)
endif()
find_path(KIV_SQLITE_INCLUDE sqlite3.h REQUIRED)
add_library(kiv::sqlite3 INTERFACE IMPORTED)
target_link_libraries(kiv::sqlite3 INTERFACE ${KIV_SQLITE_LIB} ${CMAKE_DL_LIBS} m Threads::Threads)
target_include_directories(kiv::sqlite3 INTERFACE ${KIV_SQLITE_INCLUDE})

add_library(kiv::headers INTERFACE IMPORTED)
target_link_libraries(kiv::headers INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11)

add_library(kiv::system INTERFACE IMPORTED)
target_link_libraries(kiv::system INTERFACE Threads::Threads)
