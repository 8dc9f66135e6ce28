# One static library per source folder. Sources are picked up from the folder, so adding a
# file pair needs no CMake edit; dependencies are named once, in the folder's CMakeLists.txt.
function(kestrune_add_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(NOT sources)
    # a folder whose first classes have not landed yet
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# One Qt Test executable per tst_<unit>.cpp in a tests/<folder>/ directory, registered
# as the CTest test <folder>.<unit>. Extra sources of a test sit beside it as
# tst_<unit>_*.cpp / *.h and are compiled into the same executable.
function(kestrune_add_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp")
  foreach(source IN LISTS test_sources)
    get_filename_component(stem "${source}" NAME_WE)
    string(REGEX REPLACE "^tst_" "" unit "${stem}")
    if(unit MATCHES "_")
      continue()
    endif()
    file(GLOB extra CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/tst_${unit}_*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/tst_${unit}_*.h")
    set(target "tst_${folder}_${unit}")
    add_executable(${target} "${source}" ${extra})
    target_link_libraries(${target} PRIVATE ${ARG_LIBRARIES} kestrune_testsupport Qt6::Test)
    string(TOLOWER "${folder}.${unit}" test_name)
    add_test(NAME ${test_name} COMMAND ${target})
    set_tests_properties(${test_name} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KESTRUNE_SAMPLES_DIR=${PROJECT_SOURCE_DIR}/samples;KESTRUNE_TEST_DATA_DIR=${CMAKE_CURRENT_SOURCE_DIR}/data"
      TIMEOUT 600)
  endforeach()
endfunction()
