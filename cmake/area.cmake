# kiv_area(NAME DEPS ...): the library kiv_NAME from every src/NAME/**/*.cpp.
# An area without sources yet is an interface library, so later areas can already name it.
function(kiv_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(srcs)
    add_library(kiv_${name} STATIC ${srcs})
    target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kiv_${name} PUBLIC ${A_DEPS})
  else()
    add_library(kiv_${name} INTERFACE)
    target_include_directories(kiv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kiv_${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# kiv_area_tests(NAME [DEPS ...]): one GoogleTest executable kiv_NAME_tests from tests/NAME/**/*_test.cpp,
# linked with kiv_NAME, the test support and DEPS. tests/NAME/extra.cmake, when present, adds helper
# programs or test data of that area.
function(kiv_area_tests name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  set(dir ${PROJECT_SOURCE_DIR}/tests/${name})
  file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(EXISTS ${dir}/extra.cmake)
    include(${dir}/extra.cmake)
  endif()
  if(NOT tsrcs)
    return()
  endif()
  add_executable(kiv_${name}_tests ${tsrcs})
  target_link_libraries(kiv_${name}_tests PRIVATE kiv_${name} kiv_test_support ${A_DEPS})
  gtest_discover_tests(kiv_${name}_tests
    PROPERTIES TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()
