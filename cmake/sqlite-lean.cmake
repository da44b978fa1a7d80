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
