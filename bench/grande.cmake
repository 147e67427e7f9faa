# A large document through serve mode: the agent's peak memory per step against the document.
add_executable(bench_grande ${CMAKE_CURRENT_SOURCE_DIR}/grande_bench.cpp)
target_link_libraries(bench_grande PRIVATE zelto_referencia zelto_rede zelto_canal)
target_include_directories(bench_grande PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_grande PRIVATE ZELTO_BINARIOS="${CMAKE_BINARY_DIR}")
add_dependencies(bench_grande zelto-vidudo)
