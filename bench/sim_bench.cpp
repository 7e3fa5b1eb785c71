// What virtual time costs in real time: a long sleep on the simulated desktop, and a
// thread handing the baton back and forth. The simulation is only useful for tests
// of waits that last seconds when such waits cost next to nothing.
#include <benchmark/benchmark.h>

#include "backends/sim/sim_world.h"

namespace {

void BM_SleepEightSeconds(benchmark::State& state) {
  for (auto _ : state) {
    q63::sim::SimWorld world;
    q63::platform::Platform& p = world.platform();
    world.Spawn("sleeper", [&p] {
      p.clock.Sleep(8000);
      return 0u;
    });
    world.RunUntilIdle();
    benchmark::DoNotOptimize(world.Now());
  }
}
BENCHMARK(BM_SleepEightSeconds)->Unit(benchmark::kMillisecond);

void BM_TimerTicksPerSecondOfVirtualTime(benchmark::State& state) {
  // Two threads alternating 1 ms sleeps: every virtual millisecond moves the baton.
  for (auto _ : state) {
    q63::sim::SimWorld world;
    q63::platform::Platform& p = world.platform();
    for (int t = 0; t < 2; ++t) {
      world.Spawn("", [&p] {
        for (int i = 0; i < 1000; ++i) p.clock.Sleep(1);
        return 0u;
      });
    }
    world.RunUntilIdle();
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_TimerTicksPerSecondOfVirtualTime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
