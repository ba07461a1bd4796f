# The judgement's concurrency test, run on its own so that ThreadSanitizer
# sees the shared constants built from several threads at once.
if(TARGET netfilter_tests)
  add_test(NAME judge_concurrency COMMAND netfilter_tests --gtest_filter=JudgeConcurrency.*)
  set_tests_properties(judge_concurrency PROPERTIES LABELS "tsan")
endif()
