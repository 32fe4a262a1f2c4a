# Helpers that keep component CMakeLists.txt files to a few lines.
#
#   wm_library(SOURCES a.cc b.cc DEPS wm_base fmt::fmt)
#     defines the component target named after its directory below src/
#     (src/prober/http -> wm_prober_http). Header-only components omit SOURCES.
#   wm_test(SOURCES a_test.cc DEPS ... [LABELS e2e] [TIMEOUT s])
#     defines <target>_test linked with GoogleTest and registers it with CTest.

function(wm_component_name out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "^src/" "" rel "${rel}")
  string(REPLACE "/" "_" rel "${rel}")
  string(REPLACE "-" "_" rel "${rel}")
  set(${out} "wm_${rel}" PARENT_SCOPE)
endfunction()

function(wm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_NAME)
    set(name ${A_NAME})
  else()
    wm_component_name(name)
  endif()
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(wm_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(A_NAME)
    set(name ${A_NAME})
  else()
    wm_component_name(base)
    set(name ${base}_test)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/src)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(labels unit)
  if(A_LABELS)
    set(labels ${A_LABELS})
  endif()
  set(timeout 300)
  if(A_TIMEOUT)
    set(timeout ${A_TIMEOUT})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
    ENVIRONMENT "WM_SOURCE_DIR=${CMAKE_SOURCE_DIR};WM_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# Arguments that make protoc also write the project's wire codec
# (<name>.codec.h/.cc under the build's src/) with tools/protoc-gen-wmcodec;
# custom commands that use them add DEPENDS ${WM_CODEC_PLUGIN}.
set(WM_CODEC_PLUGIN protoc-gen-wmcodec)
set(WM_CODEC_PROTOC_ARGS --plugin=protoc-gen-wmcodec=$<TARGET_FILE:protoc-gen-wmcodec>
    --wmcodec_out=${CMAKE_BINARY_DIR}/src)

# base::Error and base::Result are [[nodiscard]]: a dropped one fails the
# build of the project's C++ code (base::IgnoreError drops one on purpose,
# with its reason). The flag list is shared with the test that plants one.
set(WM_DROPPED_ERROR_FLAGS -Werror=unused-result)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${WM_DROPPED_ERROR_FLAGS}>")
