// kessor's benchmarks on the cpu backend: the exported handlers' host time per
// call beside do-nothing handlers of the same bindings, and the CPU execution
// layer's throughput. Google Benchmark's flags apply; tools/run_benchmarks
// runs them with repetitions and prints the report.
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>

#include "bench_support.h"

namespace kessor_bench {
void register_handler_benchmarks();
void register_cpu_layer_benchmarks();
}  // namespace kessor_bench

namespace {

// CPUs this process may run on (taskset and cgroup limits included).
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
  // The layer sizes its worker pool from the machine's CPU count; here it is
  // sized from the CPUs this process may use, with the layer's own rule (one
  // launching thread plus up to 7 workers), so that a run pinned to 2 CPUs
  // measures what a 2-CPU machine does.
  const unsigned cpus = usable_cpus();
  kessor_cpu::set_worker_threads(cpus > 1 ? std::min(cpus - 1, 7u) : 0u);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("usable_cpus", std::to_string(cpus));
  benchmark::AddCustomContext("cpu_layer_worker_threads",
                              std::to_string(kessor_cpu::worker_threads()));
  kessor_bench::register_handler_benchmarks();
  kessor_bench::register_cpu_layer_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
