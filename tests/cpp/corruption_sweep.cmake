# The corruption sweep as a program of its own, for images larger than the test's.
add_executable(corruption_sweep ${CMAKE_CURRENT_SOURCE_DIR}/corruption_sweep_main.cc)
target_link_libraries(corruption_sweep PRIVATE velto_format GTest::gtest)
