# The snapshot reader parses JSON with simdjson: the snapshot's limits allow a
# megabyte of JSON on the control queue, and its DOM parser reads that in well
# under a millisecond.
find_package(simdjson REQUIRED)
if(TARGET netfilter_core)
  target_link_libraries(netfilter_core PUBLIC simdjson::simdjson)
endif()
