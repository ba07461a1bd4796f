# The test-model generator: a library that tests and benchmarks link, and a program
# (make-test-model) for benchmarks and the demo.
add_library(voicellm_test_model STATIC ${CMAKE_CURRENT_LIST_DIR}/fixtures/test_model.cpp)
target_include_directories(voicellm_test_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(voicellm_test_model PUBLIC ggml::ggml ggml::ggml-base)
qf_warnings(voicellm_test_model)

add_executable(make-test-model ${CMAKE_CURRENT_LIST_DIR}/fixtures/make_test_model.cpp)
target_link_libraries(make-test-model PRIVATE voicellm_test_model)
qf_warnings(make-test-model)

if(TARGET voicellm_tests)
  target_link_libraries(voicellm_tests PRIVATE voicellm_test_model)
endif()
