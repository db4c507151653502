# cmake -DNM=<nm> -DMODULE=<shared object> -P check_exports.cmake
# Fails unless `nm -D` shows the six halvek_* functions as defined text symbols under their
# plain names, and the registry state of logical_type_intern (with its index) as process-unique
# symbols.
execute_process(COMMAND ${NM} -D ${MODULE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${MODULE} failed (${rc})")
endif()

set(expected
  "T halvek_identity_sel"
  "T halvek_zero_sel"
  "T halvek_zero_validity"
  "T halvek_vector_from_dense"
  "T halvek_vector_from_constant"
  "T halvek_vector_from_dict"
  # registry, registry_mutex, registry_index and the guards of registry and registry_index in
  # logical_type_intern(LogicalType const&)
  "u _ZZ19logical_type_internRK11LogicalTypeE8registry"
  "u _ZZ19logical_type_internRK11LogicalTypeE14registry_mutex"
  "u _ZGVZ19logical_type_internRK11LogicalTypeE8registry"
  "u _ZZ19logical_type_internRK11LogicalTypeE14registry_index"
  "u _ZGVZ19logical_type_internRK11LogicalTypeE14registry_index")

set(missing "")
foreach(entry ${expected})
  string(REGEX MATCH "(^|\n)[0-9a-f]+ ${entry}(\n|$)" found "${symbols}")
  if(found)
    message(STATUS "found: ${entry}")
  else()
    list(APPEND missing "${entry}")
  endif()
endforeach()
if(missing)
  string(REGEX MATCHALL "[^\n]*(halvek_|logical_type_intern)[^\n]*" related "${symbols}")
  string(REPLACE ";" "\n  " missing "${missing}")
  string(REPLACE ";" "\n  " related "${related}")
  message(FATAL_ERROR "${MODULE} lacks:\n  ${missing}\nrelated symbols:\n  ${related}")
endif()
