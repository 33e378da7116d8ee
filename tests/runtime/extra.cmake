# The runner tests' child program. The test executable is defined after this file is read, so its
# wiring to the helper is deferred to the end of the configure step.
add_executable(kiv_runtime_test_helper ${CMAKE_CURRENT_LIST_DIR}/helper/helper.cpp)
set_target_properties(kiv_runtime_test_helper PROPERTIES OUTPUT_NAME kiv-runtime-test-helper)

function(kiv_runtime_wire_test_helper)
  if(TARGET kiv_runtime_tests)
    add_dependencies(kiv_runtime_tests kiv_runtime_test_helper)
    target_compile_definitions(kiv_runtime_tests
      PRIVATE "KIV_RUNTIME_TEST_HELPER=\"$<TARGET_FILE:kiv_runtime_test_helper>\"")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL kiv_runtime_wire_test_helper)
