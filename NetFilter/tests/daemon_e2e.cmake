# End-to-end tests of the running daemon: one GoogleTest program that starts
# copies of the daemon and talks to it through the real sockets and tools.
if(TARGET net-filter AND TARGET netfilter_core)
  add_executable(netfilter_daemon_e2e ${CMAKE_CURRENT_LIST_DIR}/daemon_e2e.cpp)
  target_link_libraries(netfilter_daemon_e2e PRIVATE netfilter_core GTest::gtest GTest::gtest_main)
  target_compile_definitions(netfilter_daemon_e2e PRIVATE
    QF_DAEMON="$<TARGET_FILE:net-filter>"
    QF_CTL_TOOL="$<TARGET_FILE:net-filter-ctl>"
    QF_FLOWS_TOOL="$<TARGET_FILE:net-filter-flows>"
    QF_README="${PROJECT_SOURCE_DIR}/README.md")
  add_dependencies(netfilter_daemon_e2e net-filter net-filter-ctl net-filter-flows)
  qf_warnings(netfilter_daemon_e2e)
  # Each test waits up to two minutes for what must come, and only a hang
  # misses that; the limits below are for a hang, on a busy machine and under
  # the sanitizers.
  gtest_discover_tests(netfilter_daemon_e2e TEST_FILTER "DaemonE2E.*" DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS netfilter TIMEOUT 900)
  # The tests that load the daemon (floods, many peers, large statuses,
  # memory read from /proc) run one at a time, so that they never compete
  # with each other for the machine; the light tests run beside them.
  gtest_discover_tests(netfilter_daemon_e2e TEST_FILTER "DaemonLoadE2E.*" DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS load RESOURCE_LOCK daemon_load TIMEOUT 1800)
endif()

# The daemon's own threads under ThreadSanitizer: flows, cuts, a source back
# while the last provider stops, sources one right after another, load, and a
# client that shuts its writing end.
if(TARGET netfilter_daemon_e2e)
  add_test(NAME daemon_e2e_concurrency
    COMMAND netfilter_daemon_e2e
      --gtest_filter=DaemonE2E.Flows*:DaemonE2E.ASourceBack*:DaemonE2E.ASourceThatHasEnded*:DaemonLoadE2E.EightClients*:DaemonE2E.AClientThatShutsItsWritingEnd*)
  set_tests_properties(daemon_e2e_concurrency PROPERTIES LABELS "tsan" RESOURCE_LOCK daemon_load TIMEOUT 1800)
endif()
