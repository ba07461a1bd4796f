# bench/voice generates its model with the test-model generator.
if(TARGET bench_voice AND TARGET voicellm_test_model)
  target_link_libraries(bench_voice PRIVATE voicellm_test_model)
endif()
