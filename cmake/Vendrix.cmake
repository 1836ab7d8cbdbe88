# vendrix_library(NAME DEPS ... [SOURCES generated ...]): a static library from every .cpp in the
# current folder (and any generated sources). Headers are included as "folder/Header.h".
function(vendrix_library name)
  cmake_parse_arguments(PARSE_ARGV 1 _vl "" "" "SOURCES")
  set(ARGN ${_vl_UNPARSED_ARGUMENTS})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX ".*/main\\.cpp$")
  list(APPEND _src ${_vl_SOURCES})
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# vendrix_tests(NAME DEPS ...): one GoogleTest executable from every .cpp in the current folder.
# DISPLAY is unset: a server the tests start keeps the console operator even when the tests run
# on a desktop. (One variable per property: the discovered tests' properties cannot carry lists.)
function(vendrix_tests name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VENDRIX_BIN=${CMAKE_BINARY_DIR}/bin"
                                  ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
endfunction()
