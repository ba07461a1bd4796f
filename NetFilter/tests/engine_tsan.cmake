# The engine's, the counters' and the work queue's concurrency tests, and the
# saves on a real store queue, also run in the ThreadSanitizer build.
if(TARGET netfilter_tests)
  add_test(NAME engine_concurrency
           COMMAND netfilter_tests --gtest_filter=DropCounterConcurrency.*:EngineConcurrency.*:WorkQueue.*:EngineTest.SavesOnTheRealQueue*)
  set_tests_properties(engine_concurrency PROPERTIES LABELS "tsan")
endif()
