// ComSend_Str against the floor of its fixed work (malloc, memcpy of the text, memset of the
// fill, free), the same floor with the strlen that a NUL-terminated text needs, and against the
// literal algorithm (copy the text into one string, join CR LF, the
// copy and the fill into another), with a com_send that does nothing; then its scaling over
// threads. Prints the ratios after Google Benchmark's own table.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api_com.h"
#include "halvedo.h"

namespace {

const std::vector<long> kSizes = {0, 16, 256, 4096, 65536, 1 << 20};

// The host's texts live apart from the heap, half a page in, made before any benchmark runs.
// glibc's memcpy is many times slower when the destination lies just above the source modulo
// 4 KiB (4K aliasing); texts on the heap would land there or not depending on what the
// previous benchmark allocated, and the figures would measure that accident.
class Texts {
 public:
  Texts() {
    for (long n : kSizes) {
      const std::size_t size = static_cast<std::size_t>(n);
      void *pages = mmap(nullptr, size + 2 * 4096, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages == MAP_FAILED) std::abort();
      char *text = static_cast<char *>(pages) + 2048;
      std::memset(text, 'x', size);
      text[size] = '\0';
      texts_[n] = std::string_view(text, size);
    }
  }
  std::string_view operator[](long n) const { return texts_.at(n); }

 private:
  std::map<long, std::string_view> texts_;
};

const Texts &texts() {
  static const Texts all;
  return all;
}

void set_counters(benchmark::State &state, long n) {
  state.SetBytesProcessed(state.iterations() * (n + 162));
  state.SetItemsProcessed(state.iterations());
}

void ComSendStr(benchmark::State &state) {
  const std::string_view text = texts()[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(ComSend_Str(text.data()));
  set_counters(state, state.range(0));
}

// The fixed work, given n.
void floor_line(const char *text, std::size_t n) {
  auto *line = static_cast<char *>(std::malloc(n + 163));
  line[0] = '\r';
  line[1] = '\n';
  std::memcpy(line + 2, text, n);
  std::memset(line + 2 + n, ' ', 160);
  line[n + 162] = '\0';
  benchmark::DoNotOptimize(com_send(line, static_cast<std::int32_t>(n + 162)));
  std::free(line);
}

void Floor(benchmark::State &state) {
  const std::string_view text = texts()[state.range(0)];
  for (auto _ : state) floor_line(text.data(), text.size());
  set_counters(state, state.range(0));
}

// The floor once more, finding n as the line sender must: the text comes NUL-terminated.
void FloorWithStrlen(benchmark::State &state) {
  const std::string_view text = texts()[state.range(0)];
  for (auto _ : state) floor_line(text.data(), std::strlen(text.data()));
  set_counters(state, state.range(0));
}

void Literal(benchmark::State &state) {
  const std::string_view text = texts()[state.range(0)];
  for (auto _ : state) {
    const std::string copy(text.data());  // copied from the NUL-terminated text
    const std::string line = "\r\n" + copy + std::string(160, ' ');
    benchmark::DoNotOptimize(com_send(line.c_str(), static_cast<std::int32_t>(line.size())));
  }
  set_counters(state, state.range(0));
}

void ComSendStrThreads(benchmark::State &state) {
  const std::string_view text = texts()[4096];
  for (auto _ : state) benchmark::DoNotOptimize(ComSend_Str(text.data()));
  state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark *b) {
  for (long n : kSizes) b->Arg(n);
}

BENCHMARK(ComSendStr)->Apply(sizes);
BENCHMARK(Floor)->Apply(sizes);
BENCHMARK(FloorWithStrlen)->Apply(sizes);
BENCHMARK(Literal)->Apply(sizes);
BENCHMARK(ComSendStrThreads)->ThreadRange(1, 8)->UseRealTime();

// Keeps each run's figures for the comparison.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      figures[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.counters.at("items_per_second")};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  struct Figure {
    double ns;
    double items_per_second;
  };
  std::map<std::string, Figure> figures;
};

}  // namespace

int main(int argc, char **argv) {
  // glibc moves its mmap and trim thresholds as blocks come and go, so one benchmark's sizes
  // would decide whether the next pays a system call per iteration. Fixed thresholds give every
  // benchmark the same allocator: the figures then compare the work of each, not that history.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  benchmark::Initialize(&argc, argv);
  texts();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  auto ns = [&](const std::string &name, long n) {
    auto it = collector.figures.find(name + "/" + std::to_string(n));
    return it == collector.figures.end() ? 0.0 : it->second.ns;
  };
  std::printf("\n%9s %13s %11s %7s %14s %7s %11s %8s %7s\n", "n", "ComSend_Str", "floor",
              "/floor", "floor+strlen", "/f+s", "literal", "/literal", "GB/s");
  for (long n : kSizes) {
    const double ours = ns("ComSendStr", n), floor = ns("Floor", n),
                 with_strlen = ns("FloorWithStrlen", n), literal = ns("Literal", n);
    if (ours == 0 || floor == 0 || with_strlen == 0 || literal == 0) continue;
    std::printf("%9ld %10.1f ns %8.1f ns %7.2f %11.1f ns %7.2f %8.1f ns %8.2f %7.2f\n", n, ours,
                floor, ours / floor, with_strlen, ours / with_strlen, literal, ours / literal,
                (n + 162) / ours);
  }
  double one = 0;
  std::printf("\n%8s %14s %8s\n", "threads", "lines/s", "scaling");
  for (int threads = 1; threads <= 8; threads *= 2) {
    auto it = collector.figures.find("ComSendStrThreads/real_time/threads:" + std::to_string(threads));
    if (it == collector.figures.end()) continue;
    if (threads == 1) one = it->second.items_per_second;
    std::printf("%8d %14.0f %8.2f\n", threads, it->second.items_per_second,
                one > 0 ? it->second.items_per_second / one : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
