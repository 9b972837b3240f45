corvane_bench(bench_features corvane_features corvane_worker)
target_include_directories(bench_features PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_features PRIVATE
  CORVANE_BENCH_VENV="${CORVANE_DEFAULT_VENV}"
  CORVANE_BENCH_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/bench_features_reference.py")
