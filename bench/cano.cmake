# Browser tunnel relay against a direct connection to the same WebSocket echo server.
add_executable(bench_cano ${CMAKE_CURRENT_LIST_DIR}/cano_bench.cpp)
target_link_libraries(bench_cano PRIVATE zelto_browser zelto_rede zelto_fakes Boost::headers
                      Threads::Threads)
