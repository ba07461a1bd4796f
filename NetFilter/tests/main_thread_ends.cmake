# A program whose main thread ends while another runs on, for the daemon's
# end-to-end tests.
if(TARGET netfilter_daemon_e2e)
  add_executable(main_thread_ends ${CMAKE_CURRENT_LIST_DIR}/main_thread_ends.cpp)
  target_link_libraries(main_thread_ends PRIVATE Threads::Threads)
  qf_warnings(main_thread_ends)
  add_dependencies(netfilter_daemon_e2e main_thread_ends)
  target_compile_definitions(netfilter_daemon_e2e PRIVATE QF_MAIN_THREAD_ENDS="$<TARGET_FILE:main_thread_ends>")
endif()
