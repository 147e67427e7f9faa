# Document sessions: idle CPU of 100 open sessions, and save-to-upload latency.
add_executable(bench_word ${CMAKE_CURRENT_SOURCE_DIR}/word_bench.cpp)
target_link_libraries(bench_word PRIVATE zelto_word Threads::Threads)
