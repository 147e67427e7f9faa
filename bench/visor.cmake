# The mirror viewer (the release program as a child) against bare SQLite on the same store.
add_executable(bench_visor ${CMAKE_CURRENT_LIST_DIR}/visor_bench.cpp)
target_link_libraries(bench_visor PRIVATE zelto_espelho zelto_referencia zelto_visor
                      SQLite::SQLite3)
target_include_directories(bench_visor PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_visor PRIVATE ZELTO_BINARIOS="${CMAKE_BINARY_DIR}")
add_dependencies(bench_visor abrir-espelho)
