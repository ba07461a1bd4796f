# Process identity and flow registry tests: the concurrency cases also run in the
# ThreadSanitizer build, and the code-identity reader test finds the signing tool.
if(TARGET netfilter_tests)
  target_compile_definitions(netfilter_tests PRIVATE
    QF_CODESIGN_ATTR_TOOL="${PROJECT_SOURCE_DIR}/tools/codesign-attr")
  add_test(NAME identity_registry_concurrency
    COMMAND netfilter_tests --gtest_filter=IdentitiesConcurrency.*:FlowRegistryConcurrency.*)
  set_tests_properties(identity_registry_concurrency PROPERTIES LABELS "tsan")
endif()
