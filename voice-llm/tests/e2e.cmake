# End-to-end tests: the helper program itself, run as a child process and
# driven through its standard input and output on generated models. The
# memory test is left out of the sanitizer build, whose shadow memory would
# swamp its figure.
if(TARGET voice-llm)
  find_package(nlohmann_json 3 REQUIRED)
  add_executable(voicellm_e2e_tests
    ${CMAKE_CURRENT_LIST_DIR}/e2e/helper_e2e.cpp
    ${CMAKE_CURRENT_LIST_DIR}/e2e/child_process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_waits.cpp)
  target_compile_definitions(voicellm_e2e_tests PRIVATE VOICE_LLM_PROGRAM="$<TARGET_FILE:voice-llm>")
  target_link_libraries(voicellm_e2e_tests PRIVATE
    voicellm_test_model nlohmann_json::nlohmann_json GTest::gtest GTest::gtest_main Threads::Threads)
  add_dependencies(voicellm_e2e_tests voice-llm)
  qf_warnings(voicellm_e2e_tests)
  # The two long sessions split between the builds, so a small machine runs
  # each once: the 100-request session where the sanitizers watch it for leaks
  # and errors, the 1000 mixed lines in the plain build.
  if(QF_SANITIZE)
    set(voice_e2e_filter "-*Memory*:*ThousandMixedLines*")
  else()
    set(voice_e2e_filter "-*Memory*:*HundredRequestSession*")
  endif()
  # Each helper runs several llama.cpp threads that spin while they wait on
  # each other, so two at once slow each other down many times over on a busy
  # machine: one end-to-end test runs at a time. The longest take seconds on a
  # quiet machine; beside a busy loop on every core, under half a minute in the
  # plain build and under a minute and a half with the sanitizers (the
  # 100-request session). The limit only ends a hang, after the tests' own
  # two-minute waits.
  if(QF_SANITIZE)
    set(voice_e2e_timeout 900)
  else()
    set(voice_e2e_timeout 300)
  endif()
  gtest_discover_tests(voicellm_e2e_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${voice_e2e_filter}"
    PROPERTIES LABELS e2e RESOURCE_LOCK llama_cpu TIMEOUT ${voice_e2e_timeout})
  add_test(NAME Helper.MemoryFiftyMegabyteLineStreamsPast
    COMMAND voicellm_e2e_tests --gtest_filter=Helper.MemoryFiftyMegabyteLineStreamsPast)
  set_tests_properties(Helper.MemoryFiftyMegabyteLineStreamsPast PROPERTIES
    LABELS "e2e;nosan" RESOURCE_LOCK llama_cpu TIMEOUT ${voice_e2e_timeout})
endif()
