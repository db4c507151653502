# Helpers for the extension modules: each is built into the stage tree (importable with
# PYTHONPATH=<build>/stage) and installed at the same place inside the wheel.

# The pure-Python package files, copied into the stage tree on every build: velto's, and the
# halvek package's with the stand-ins.
set(VELTO_PACKAGES velto)
if(VELTO_STANDINS)
  list(APPEND VELTO_PACKAGES halvek)
endif()
set(VELTO_STAGE_COMMANDS)
foreach(package ${VELTO_PACKAGES})
  list(APPEND VELTO_STAGE_COMMANDS COMMAND ${CMAKE_COMMAND} -E copy_directory
    ${PROJECT_SOURCE_DIR}/python/${package} ${VELTO_STAGE_DIR}/${package})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/${package}/ DESTINATION ${package}
    FILES_MATCHING PATTERN "*.py")
endforeach()
add_custom_target(velto_stage_python ALL ${VELTO_STAGE_COMMANDS}
  COMMENT "Staging the Python package files")

# velto_python_module(<target> <package dir, e.g. halvek/ops/kernels> <sources...>)
# The module's import name is the target's OUTPUT_NAME (default: the target name).
function(velto_python_module target package_dir)
  Python_add_library(${target} MODULE WITH_SOABI ${ARGN})
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${VELTO_STAGE_DIR}/${package_dir})
  add_dependencies(${target} velto_stage_python)
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
  set_property(GLOBAL APPEND PROPERTY VELTO_PYTHON_TARGETS ${target})
endfunction()

# velto_python_library(<target> <package dir> <sources...>): a plain shared library that a
# package loads itself (with ctypes), staged and installed beside the package's files.
function(velto_python_library target package_dir)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${VELTO_STAGE_DIR}/${package_dir})
  add_dependencies(${target} velto_stage_python)
  install(TARGETS ${target} LIBRARY DESTINATION ${package_dir})
  set_property(GLOBAL APPEND PROPERTY VELTO_PYTHON_TARGETS ${target})
endfunction()

# Cython: .pyx -> C++ source, compiled against the headers of the vector model.
# The Cython of the interpreter being built for comes first: a wheel build has it in its own
# environment, which need not be on PATH.
execute_process(COMMAND ${Python_EXECUTABLE} -c "import Cython"
  RESULT_VARIABLE VELTO_CYTHON_MISSING OUTPUT_QUIET ERROR_QUIET)
if(VELTO_CYTHON_MISSING EQUAL 0)
  set(VELTO_CYTHON ${Python_EXECUTABLE} -m cython)
else()
  find_program(CYTHON_EXECUTABLE NAMES cython cython3 REQUIRED)
  set(VELTO_CYTHON ${CYTHON_EXECUTABLE})
endif()

# velto_cython_module(<target> <package dir> <pyx> [extra sources...])
# The module's import name is the package dir's dotted path plus the .pyx stem, so that Cython
# names its capsules and object structs after the full name (e.g. halvek.morsels.morsel).
function(velto_cython_module target package_dir pyx)
  get_filename_component(stem ${pyx} NAME_WE)
  get_filename_component(pyx_abs ${pyx} ABSOLUTE)
  get_filename_component(pyx_dir ${pyx_abs} DIRECTORY)
  string(REPLACE "/" "." module_name "${package_dir}/${stem}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_${stem}.cpp)
  # Every .pxd that a cimport can reach through -I standin, and those beside the .pyx.
  file(GLOB_RECURSE pxd_deps CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/standin/*.pxd)
  file(GLOB pxd_local CONFIGURE_DEPENDS ${pyx_dir}/*.pxd)
  add_custom_command(OUTPUT ${out}
    COMMAND ${VELTO_CYTHON} -3 --cplus -I ${PROJECT_SOURCE_DIR}/standin
            --module-name ${module_name} -o ${out} ${pyx_abs}
    DEPENDS ${pyx_abs} ${pxd_deps} ${pxd_local}
    COMMENT "Cython ${pyx}")
  velto_python_module(${target} ${package_dir} ${out} ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${stem})
  # Generated code is not ours to keep warning-free, nor to step through variable by variable:
  # line tables (for backtraces) cost a third of what full debugging information does.
  set_source_files_properties(${out} PROPERTIES
    COMPILE_OPTIONS "-w;$<$<CONFIG:Debug,RelWithDebInfo>:-g1>")
endfunction()
