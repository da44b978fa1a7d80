# The compile-time options of a SQLite that kiv compiles itself: its own
# locking and memory defaults, nothing loaded at run time, and none of the
# optional parts kiv never uses (JSON functions, deprecated interfaces, the
# shared cache, memory statistics that cost a lock on every allocation).
# Full-text search and R-tree are left out by the amalgamation's defaults.
set(KIV_SQLITE_LEAN_DEFINITIONS
  SQLITE_THREADSAFE=1
  SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_JSON
  SQLITE_OMIT_DEPRECATED
  SQLITE_OMIT_SHARED_CACHE
  SQLITE_DEFAULT_MEMSTATUS=0
  SQLITE_LIKE_DOESNT_MATCH_BLOBS
  SQLITE_USE_ALLOCA)

# What the amalgamation learns from a configure script elsewhere, stated for
# the POSIX systems kiv builds on. Without HAVE_USLEEP a busy connection
# sleeps whole seconds between its tries: every lock another process holds
# for a moment cost a second, and a timeout under one second never waited.
# Without HAVE_PREAD/HAVE_PWRITE each page read and write is a seek and a
# read or write.
if(NOT WIN32)
  list(APPEND KIV_SQLITE_LEAN_DEFINITIONS
    HAVE_USLEEP=1
    HAVE_PREAD=1
    HAVE_PWRITE=1
    HAVE_FDATASYNC=1
    HAVE_LOCALTIME_R=1
    HAVE_GMTIME_R=1
    HAVE_STRCHRNUL=1
    HAVE_POSIX_FALLOCATE=1
    HAVE_MALLOC_H=1
    HAVE_MALLOC_USABLE_SIZE=1)
endif()
