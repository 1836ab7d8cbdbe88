# Layering the compiler enforces. A library sees only its own folder and the folders of what it links:
# each gets an include root of its own in the build tree, holding one link named after its folder
# (build/include/<name>/<folder> -> the source folder), so "folder/Header.h" keeps working while a
# header of a library that is not linked is simply not there. A dependency is PUBLIC only where the
# library's own headers include it (its users need it to compile them); everything else is PRIVATE
# and stays out of the users' include path. An include pointing up, or sideways to a library not
# declared, therefore fails to compile instead of waiting for a review to spot it.

# vendrix_include_root(TARGET SCOPE [DIR dir] [BASE base]): gives TARGET the include root that
# exposes DIR (default: the current source folder) as "<DIR below BASE>/Header.h"; BASE defaults to
# the source root (the test folders use tests/).
function(vendrix_include_root target scope)
  cmake_parse_arguments(PARSE_ARGV 2 _ir "" "DIR;BASE" "")
  if(NOT _ir_DIR)
    set(_ir_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT _ir_BASE)
    set(_ir_BASE ${CMAKE_SOURCE_DIR})
  endif()
  file(RELATIVE_PATH _rel ${_ir_BASE} ${_ir_DIR})
  file(RELATIVE_PATH _root_name ${CMAKE_SOURCE_DIR} ${_ir_DIR})
  string(REPLACE "/" "_" _root_name ${_root_name})
  set(_root ${CMAKE_BINARY_DIR}/include/${_root_name})
  get_filename_component(_parent ${_root}/${_rel} DIRECTORY)
  file(MAKE_DIRECTORY ${_parent})
  file(CREATE_LINK ${_ir_DIR} ${_root}/${_rel} SYMBOLIC)
  target_include_directories(${target} ${scope} ${_root})
endfunction()

# vendrix_library(NAME [PUBLIC deps...] [PRIVATE deps...] [SOURCES generated ...]): a static library
# from every .cpp in the current folder (and any generated sources). Headers are included as
# "folder/Header.h". PUBLIC: libraries whose headers this library's headers include.
function(vendrix_library name)
  cmake_parse_arguments(PARSE_ARGV 1 _vl "" "" "PUBLIC;PRIVATE;SOURCES")
  if(_vl_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vendrix_library(${name}): say PUBLIC or PRIVATE for ${_vl_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER _src EXCLUDE REGEX ".*/main\\.cpp$")
  list(APPEND _src ${_vl_SOURCES})
  if(_src)
    add_library(${name} STATIC ${_src})
    vendrix_include_root(${name} PUBLIC)
    target_link_libraries(${name} PUBLIC ${_vl_PUBLIC} PRIVATE ${_vl_PRIVATE})
  else()
    add_library(${name} INTERFACE)
    vendrix_include_root(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${_vl_PUBLIC} ${_vl_PRIVATE})
  endif()
endfunction()

# vendrix_tests(NAME DEPS ...): one GoogleTest executable from every .cpp in the current folder. It
# sees the headers of what it links, its own folder as "folder/Header.h" (the folder's path below
# tests/) and the shared helpers of tests/support as "support/Header.h".
# DISPLAY is unset: a server the tests start keeps the console operator even when the tests run
# on a desktop. (One variable per property: the discovered tests' properties cannot carry lists.)
function(vendrix_tests name)
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  vendrix_include_root(${name} PRIVATE BASE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARGN} vendrix_test_support GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "VENDRIX_BIN=${CMAKE_BINARY_DIR}/bin"
                                  ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
endfunction()
