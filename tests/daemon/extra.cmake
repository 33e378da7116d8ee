# The delivery simulation runs in a program of its own, so its seeds have a time limit of their own: a
# schedule that stalls the real code fails here rather than inside the area's wider limit.
list(FILTER tsrcs EXCLUDE REGEX "/delivery_sim_test\\.cpp$")
add_executable(kiv_delivery_sim_tests ${CMAKE_CURRENT_LIST_DIR}/delivery_sim_test.cpp)
target_link_libraries(kiv_delivery_sim_tests PRIVATE kiv_daemon kiv_test_support)
gtest_discover_tests(kiv_delivery_sim_tests
  PROPERTIES TIMEOUT 30
  DISCOVERY_TIMEOUT 60)
