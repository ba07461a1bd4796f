# A kernel without openat2 for the daemon's end-to-end tests: a library of our
# own that the daemon is started with (LD_PRELOAD) and that has the system call
# fail as a kernel before 5.6 does.
if(TARGET netfilter_daemon_e2e)
  add_library(no_openat2 SHARED ${CMAKE_CURRENT_LIST_DIR}/no_openat2.cpp)
  qf_warnings(no_openat2)
  add_dependencies(netfilter_daemon_e2e no_openat2)
  target_compile_definitions(netfilter_daemon_e2e PRIVATE QF_NO_OPENAT2_LIB="$<TARGET_FILE:no_openat2>")
endif()
