# Serve mode under a seeded schedule of work and faults, for as long as asked; run by hand.
add_executable(bench_soak ${CMAKE_CURRENT_LIST_DIR}/soak.cpp
                          ${CMAKE_SOURCE_DIR}/tests/referencia/cliente_ws.cpp)
target_link_libraries(bench_soak PRIVATE zelto_referencia zelto_rede zelto_identidade
                      Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
target_include_directories(bench_soak PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_soak PRIVATE ZELTO_BINARIOS="${CMAKE_BINARY_DIR}"
                                              ZELTO_FONTE="${CMAKE_SOURCE_DIR}")
add_dependencies(bench_soak zelto-vidudo)
