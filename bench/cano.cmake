# Browser tunnel relay against a direct connection to the same WebSocket echo server.
add_executable(bench_cano ${CMAKE_CURRENT_LIST_DIR}/cano_bench.cpp)
target_link_libraries(bench_cano PRIVATE zelto_browser zelto_rede zelto_fakes Boost::headers
                      Threads::Threads)
# The tunnel between Node ws processes (bench/nuvem/), many messages in flight.
add_executable(bench_cano_nuvem ${CMAKE_CURRENT_LIST_DIR}/cano_nuvem.cpp)
target_link_libraries(bench_cano_nuvem PRIVATE zelto_browser zelto_rede nlohmann_json::nlohmann_json)
target_compile_definitions(bench_cano_nuvem PRIVATE ZELTO_FONTE="${CMAKE_SOURCE_DIR}")
