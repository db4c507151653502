# Configures the project where pkg-config finds no library at all, and checks that the
# configuration stops with the advice a newcomer needs rather than pkg-config's trace.
# -DSOURCE=<source dir> -DBINARY=<scratch build dir> -DGENERATOR=<generator>
file(REMOVE_RECURSE ${BINARY})
file(MAKE_DIRECTORY ${BINARY}/empty-pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${BINARY}/empty-pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY}/build -G ${GENERATOR}
          -DVELTO_BUILD_TESTS=OFF -DVELTO_BUILD_PYTHON=OFF
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${BINARY})
set(all "${out}${err}")
if(result EQUAL 0)
  message(FATAL_ERROR "configuring without the libraries succeeded:\n${all}")
endif()
foreach(expected "libzstd, liblz4, libxxhash, which pkg-config does not find"
                 "libzstd-dev liblz4-dev libxxhash-dev" "scripts/setup.sh")
  string(FIND "${all}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the message lacks \"${expected}\":\n${all}")
  endif()
endforeach()
if(all MATCHES "Package '[a-z]+', required by|checking for module")
  message(FATAL_ERROR "pkg-config's trace reaches the user:\n${all}")
endif()
