# dinerva_layer(NAME DEPS...): the static library dinerva_NAME built from every .cpp
# in the current folder. Headers are included as "layer/file.h" from src/.
function(dinerva_layer name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(dinerva_${name} STATIC ${sources})
  target_include_directories(dinerva_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(dinerva_${name} PUBLIC ${ARGN} Threads::Threads)
endfunction()

# dinerva_unit_tests(LAYER LIBS...): one GoogleTest program per test folder, from every
# *_test.cpp in it; each TEST becomes one CTest test.
function(dinerva_unit_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name}_tests ${sources})
  target_link_libraries(${name}_tests PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
  target_include_directories(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE
    DINERVA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    DINERVA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# dinerva_existing_layers(OUT): the layer libraries built so far, highest first (the order a
# static link wants).
function(dinerva_existing_layers out)
  set(libs)
  foreach(layer app ui tablet poster orders menu services velk6 velk7 core common)
    if(TARGET dinerva_${layer})
      list(APPEND libs dinerva_${layer})
    endif()
  endforeach()
  set(${out} ${libs} PARENT_SCOPE)
endfunction()
