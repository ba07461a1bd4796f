# The provider's concurrency stress test: a program of its own, run in every
# build and, labelled tsan, under ThreadSanitizer.
add_executable(provider_stress ${CMAKE_CURRENT_LIST_DIR}/provider_stress.cpp)
target_link_libraries(provider_stress PRIVATE netfilter_core GTest::gtest GTest::gtest_main)
target_include_directories(provider_stress PRIVATE ${CMAKE_CURRENT_LIST_DIR})
qf_warnings(provider_stress)
add_test(NAME provider_stress COMMAND provider_stress)
set_tests_properties(provider_stress PROPERTIES LABELS "tsan;netfilter" TIMEOUT 300)
