# The store crash test kills a real child process that writes snapshots; the
# child is a small program of its own.
if(TARGET netfilter_tests)
  add_executable(store_crash_child ${CMAKE_CURRENT_LIST_DIR}/store_crash_child.cpp)
  target_include_directories(store_crash_child PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(store_crash_child PRIVATE netfilter_core)
  qf_warnings(store_crash_child)
  add_dependencies(netfilter_tests store_crash_child)
  target_compile_definitions(netfilter_tests PRIVATE QF_STORE_CRASH_CHILD="$<TARGET_FILE:store_crash_child>")
endif()
