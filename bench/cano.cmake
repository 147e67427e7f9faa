# Browser tunnel relay against a direct connection to the same WebSocket echo server.
add_executable(bench_cano ${CMAKE_CURRENT_LIST_DIR}/cano_bench.cpp)
target_link_libraries(bench_cano PRIVATE zelto_browser zelto_rede zelto_fakes Boost::headers
                      Threads::Threads)
# The tunnel driven from another process (Node ws of the Playwright runtime), many messages in flight.
add_executable(bench_cano_nuvem ${CMAKE_CURRENT_LIST_DIR}/cano_nuvem.cpp)
target_link_libraries(bench_cano_nuvem PRIVATE zelto_browser zelto_fakes nlohmann_json::nlohmann_json)
target_include_directories(bench_cano_nuvem PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_cano_nuvem PRIVATE ZELTO_FONTE="${CMAKE_SOURCE_DIR}")
