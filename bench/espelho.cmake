# Mirror pass (the release agent as a child) against a bare SQLite bulk insert of the same rows.
add_executable(bench_espelho ${CMAKE_CURRENT_LIST_DIR}/espelho_bench.cpp)
target_link_libraries(bench_espelho PRIVATE zelto_espelho zelto_referencia zelto_rede
                      SQLite::SQLite3)
target_include_directories(bench_espelho PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_espelho PRIVATE ZELTO_BINARIOS="${CMAKE_BINARY_DIR}")
add_dependencies(bench_espelho zelto-vidudo)
