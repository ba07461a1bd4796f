# Calls the test holds, for the daemon's end-to-end tests: a library of our own
# that the daemon is started with (LD_PRELOAD), which counts every fsync and
# every read of a signature, and holds each until the test releases it.
if(TARGET netfilter_daemon_e2e)
  add_library(slow_fsync SHARED ${CMAKE_CURRENT_LIST_DIR}/slow_fsync.cpp)
  target_link_libraries(slow_fsync PRIVATE ${CMAKE_DL_LIBS})
  qf_warnings(slow_fsync)
  add_dependencies(netfilter_daemon_e2e slow_fsync)
  target_compile_definitions(netfilter_daemon_e2e PRIVATE QF_SLOW_FSYNC_LIB="$<TARGET_FILE:slow_fsync>")
endif()
