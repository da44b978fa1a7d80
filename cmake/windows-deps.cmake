# Dependencies of the Windows cross build. scripts/windows-deps.sh prepares
# KIV_WIN_DEPS_DIR: the SQLite amalgamation and its compiled library, and an
# include folder with only the header-only libraries. The native /usr/include
# never reaches the cross compiler.
set(KIV_WIN_DEPS_DIR "" CACHE PATH "Folder prepared by scripts/windows-deps.sh")
if(NOT KIV_WIN_DEPS_DIR)
  message(FATAL_ERROR "Set KIV_WIN_DEPS_DIR to the folder of scripts/windows-deps.sh")
endif()
foreach(needed sqlite/sqlite3.h sqlite/libsqlite3.a include/nlohmann/json.hpp include/CLI/CLI.hpp)
  if(NOT EXISTS ${KIV_WIN_DEPS_DIR}/${needed})
    message(FATAL_ERROR "${KIV_WIN_DEPS_DIR}/${needed} is missing: run scripts/windows-deps.sh ${KIV_WIN_DEPS_DIR}")
  endif()
endforeach()

find_package(Threads REQUIRED)

# SQLite: compiled once by the deps script (it takes most of a minute), so a
# fresh build folder does not compile it again.
add_library(kiv::sqlite3 STATIC IMPORTED)
set_target_properties(kiv::sqlite3 PROPERTIES
  IMPORTED_LOCATION ${KIV_WIN_DEPS_DIR}/sqlite/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${KIV_WIN_DEPS_DIR}/sqlite
  INTERFACE_LINK_LIBRARIES Threads::Threads)

add_library(kiv::headers INTERFACE IMPORTED)
set_target_properties(kiv::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${KIV_WIN_DEPS_DIR}/include)

# The system libraries of the Win32 platform layer, and the API level it is
# written against (Windows 10). UNICODE makes the plain Win32 names the wide
# ones; the platform files name the W functions explicitly all the same.
add_library(kiv::system INTERFACE IMPORTED)
set_target_properties(kiv::system PROPERTIES
  INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi;advapi32;shell32;Threads::Threads"
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;WINVER=0x0A00;NOMINMAX;WIN32_LEAN_AND_MEAN;UNICODE;_UNICODE"
  # GCC 12 reports string concatenations ("x" + std::string) at -O3 as
  # overlapping copies (GCC bug 105651, fixed in 13); with warnings as errors
  # that false alarm would fail the Release build.
  INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>")

# GoogleTest from Debian's sources, built with the cross compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Recent googletest versions define the GTest:: names themselves.
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
