# Extra targets of the vector model's suites: the helper program that runs scenarios in a
# fresh process, modules that carry the vector model, a library that interposes
# halvek_identity_sel, and the check of what such a module exports.
set(VECTOR_SUPPORT ${CMAKE_CURRENT_SOURCE_DIR}/vector_support)

add_executable(vector_child ${VECTOR_SUPPORT}/vector_child.cc)
target_link_libraries(vector_child PRIVATE halvek_vector)

# Whole archive: a module that carries the vector model exports all of it, whatever the
# module itself calls.
foreach(name vector_module_a vector_module_b)
  add_library(${name} MODULE ${VECTOR_SUPPORT}/vector_module.cc)
  target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,halvek_vector>")
endforeach()

add_library(identity_interposer MODULE ${VECTOR_SUPPORT}/identity_interposer.cc)

# The vector model's suites need nothing above it, and the two programs that probe modules
# must not carry it at all: their link lists replace the format library that every suite
# gets by default.
foreach(test vector_shared_buffers_test vector_allocator_test vector_owner_test
             vector_types_test)
  set_property(TARGET ${test} PROPERTY LINK_LIBRARIES
    halvek_vector GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
endforeach()
foreach(test vector_modules_test vector_interpose_test)
  set_property(TARGET ${test} PROPERTY LINK_LIBRARIES
    GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
  target_include_directories(${test} PRIVATE ${PROJECT_SOURCE_DIR})
endforeach()

foreach(test vector_shared_buffers_test vector_allocator_test vector_owner_test)
  target_sources(${test} PRIVATE ${VECTOR_SUPPORT}/child_process.cc)
  target_compile_definitions(${test} PRIVATE VECTOR_CHILD="$<TARGET_FILE:vector_child>")
  add_dependencies(${test} vector_child)
endforeach()

# What these two programs see of the vector model comes from the modules. The interposer needs
# a process in which no module has bound its calls yet, hence two programs.
target_compile_definitions(vector_modules_test PRIVATE
  VECTOR_MODULE_A="$<TARGET_FILE:vector_module_a>"
  VECTOR_MODULE_B="$<TARGET_FILE:vector_module_b>")
add_dependencies(vector_modules_test vector_module_a vector_module_b)
target_compile_definitions(vector_interpose_test PRIVATE
  VECTOR_MODULE_A="$<TARGET_FILE:vector_module_a>"
  IDENTITY_INTERPOSER="$<TARGET_FILE:identity_interposer>")
add_dependencies(vector_interpose_test vector_module_a identity_interposer)

add_test(NAME vector_module_exports
  COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:vector_module_a>
          -P ${VECTOR_SUPPORT}/check_exports.cmake)

# The format module carries the vector model too, and must export it the same way.
if(TARGET velto_native)
  add_test(NAME velto_native_exports
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DMODULE=$<TARGET_FILE:velto_native>
            -P ${VECTOR_SUPPORT}/check_exports.cmake)
endif()
