# The control channel and the flow-source stand-in run work on several threads
# (socket I/O, the control queue, the provider's settings queue): their tests
# also run in the ThreadSanitizer build.
if(TARGET netfilter_tests)
  add_test(NAME control_flow_source_concurrency
    COMMAND netfilter_tests --gtest_filter=ControlChannel*:FlowSourceTest.*:LocalSocketTest.*)
  set_tests_properties(control_flow_source_concurrency PROPERTIES LABELS "tsan")
endif()
