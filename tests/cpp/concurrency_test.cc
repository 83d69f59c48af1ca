// The three exported handlers called from many host threads at once: the
// first calls of the process race to build the handler objects and the two
// dispatch tables, then every thread goes on calling with its own (dim, T)
// and k and checks its own results against a plain host computation. Meant to
// run under ThreadSanitizer (KESSOR_SANITIZE=thread) as well as under
// AddressSanitizer; the CPU execution layer runs the blocks of every grid on
// its worker threads, so the handlers' work crosses threads too.
//
// The first test must be the first to call a handler in its process: ctest
// runs every test in a process of its own, and gtest runs this file's tests
// in the order written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "xla_standin.h"

namespace {

using xla_standin::CallFrame;
using xla_standin::Outcome;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kThreads = 12;

// Lets every thread through at the same moment.
class StartGate {
 public:
  explicit StartGate(int parties) : waiting_(parties) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--waiting_ == 0) {
      open_.notify_all();
      return;
    }
    open_.wait(lock, [this] { return waiting_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  int waiting_;
};

// Failures are collected per thread and reported by the main thread.
struct Failures {
  std::vector<std::string> messages;
  void add(const std::string& what) {
    if (messages.size() < 8) messages.push_back(what);
  }
};

double wrap(double d, float boxsize) {
  if (!(boxsize > 0.0f)) return d;
  const double box = boxsize, half = static_cast<double>(boxsize * 0.5f);
  if (d < -half) d = box + d;
  if (d >= half) d = d - box;
  return d;
}

// --- segmented sort -----------------------------------------------------------------------

bool sort_call(std::mt19937& rng, Failures& failures, const std::string& who) {
  const int segments = 1 + static_cast<int>(rng() % 5);
  std::vector<int> offsets(segments + 1, 0);
  for (int s = 1; s <= segments; ++s) offsets[s] = offsets[s - 1] + static_cast<int>(rng() % 40);
  const int n = offsets.back();
  std::vector<float> keys(n);
  std::vector<int> vals(n);
  for (int i = 0; i < n; ++i) {
    keys[i] = static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.5f;
    vals[i] = i;
  }
  std::vector<float> keys_out(n, -7.0f);
  std::vector<int> vals_out(n, -7);
  const uint64_t smem = rng() % 2 ? 16 : 512;
  CallFrame frame;
  frame.arg(offsets.data(), {segments + 1})
      .arg(keys.data(), {n})
      .arg(vals.data(), {n})
      .ret(keys_out.data(), {n})
      .ret(vals_out.data(), {n})
      .scalar("smem_size", smem);
  kessor_cpu::clear_recorded_work();
  const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
  if (!outcome.ok()) {
    failures.add(who + " sort: " + outcome.message);
    return false;
  }
  if (kessor_cpu::recorded_work().size() != 3) {
    failures.add(who + " sort: " + std::to_string(kessor_cpu::recorded_work().size()) +
                 " work records on this thread, expected 3");
  }
  for (int s = 0; s < segments; ++s) {
    std::vector<std::pair<float, int>> want, got;
    for (int i = offsets[s]; i < offsets[s + 1]; ++i) {
      want.emplace_back(keys[i], vals[i]);
      got.emplace_back(keys_out[i], vals_out[i]);
    }
    std::sort(want.begin(), want.end());
    const bool ascending = std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) {
      return a.first < b.first;
    });
    std::sort(got.begin(), got.end());
    if (!ascending || want != got) {
      failures.add(who + " sort: segment " + std::to_string(s) + " is wrong");
      return false;
    }
  }
  return true;
}

// --- leaf-to-leaf ---------------------------------------------------------------------------

template <typename T>
bool leaf_call(std::mt19937& rng, int dim, int k, Failures& failures, const std::string& who) {
  const float boxsize = rng() % 2 ? 4.0f : 0.0f;
  const int src_leaves = 3, qry_leaves = 2 + static_cast<int>(rng() % 2);
  std::vector<int> src_offsets(src_leaves + 1, 0), qry_offsets(qry_leaves + 1, 0);
  for (int s = 1; s <= src_leaves; ++s) src_offsets[s] = src_offsets[s - 1] + static_cast<int>(rng() % 12);
  for (int q = 1; q <= qry_leaves; ++q) qry_offsets[q] = qry_offsets[q - 1] + 1 + static_cast<int>(rng() % 6);
  const int ns = src_offsets.back(), nq = qry_offsets.back();
  std::uniform_real_distribution<double> coordinate(0.0, 4.0);
  std::vector<T> src(static_cast<size_t>(ns) * dim), qry(static_cast<size_t>(nq) * dim);
  for (T& x : src) x = static_cast<T>(coordinate(rng));
  for (T& x : qry) x = static_cast<T>(coordinate(rng));
  const auto d2 = [&](int q, int p) {
    double sum = 0;
    for (int j = 0; j < dim; ++j) {
      const double d = wrap(static_cast<double>(src[p * dim + j]) - qry[q * dim + j], boxsize);
      sum += d * d;
    }
    return sum;
  };
  // Every query leaf lists every source leaf, keyed by half the smallest
  // squared distance between their points and sorted by key.
  std::vector<int> list_offsets(qry_leaves + 1, 0), ids;
  std::vector<float> keys;
  for (int b = 0; b < qry_leaves; ++b) {
    std::vector<std::pair<float, int>> row;
    for (int s = 0; s < src_leaves; ++s) {
      double lb = kInf;
      for (int q = qry_offsets[b]; q < qry_offsets[b + 1]; ++q) {
        for (int p = src_offsets[s]; p < src_offsets[s + 1]; ++p) lb = std::min(lb, d2(q, p));
      }
      row.emplace_back(std::isinf(lb) ? 1e30f : static_cast<float>(lb * 0.5), s);
    }
    std::sort(row.begin(), row.end());
    for (const auto& [key, s] : row) {
      keys.push_back(key);
      ids.push_back(s);
    }
    list_offsets[b + 1] = static_cast<int>(ids.size());
  }
  std::vector<T> dist(static_cast<size_t>(nq) * k, T(-3));
  std::vector<int> idx(static_cast<size_t>(nq) * k, -3);
  std::vector<kessor::RminInfo<T>> records(nq);
  CallFrame frame;
  frame.arg(list_offsets.data(), {qry_leaves + 1})
      .arg(ids.data(), {static_cast<int64_t>(ids.size())})
      .arg(keys.data(), {static_cast<int64_t>(keys.size())})
      .arg(src_offsets.data(), {src_leaves + 1})
      .arg(src.data(), {ns, dim})
      .arg(qry_offsets.data(), {qry_leaves + 1})
      .arg(qry.data(), {nq, dim})
      .ret(dist.data(), {nq, k})
      .ret(idx.data(), {nq, k})
      .ret(XLA_FFI_DataType_U8, records.data(), {static_cast<int64_t>(nq * sizeof(records[0]))})
      .scalar("boxsize", boxsize)
      .scalar("k", int32_t{k});
  kessor_cpu::clear_recorded_work();
  const Outcome outcome = xla_standin::Call(KnnLeaf2LeafFFI, frame);
  const std::string what = who + " leaf-to-leaf dim " + std::to_string(dim) +
                           (sizeof(T) == 8 ? " double" : " float") + " k " + std::to_string(k);
  if (!outcome.ok()) {
    failures.add(what + ": " + outcome.message);
    return false;
  }
  const size_t passes = static_cast<size_t>((k + 31) / 32);
  if (kessor_cpu::recorded_work().size() != passes + (k > 32 ? 1 : 0)) {
    failures.add(what + ": the work recorded on this thread is not this call's");
  }
  const double tolerance = sizeof(T) == 4 ? 2e-5 : 1e-12;
  for (int b = 0; b < qry_leaves; ++b) {
    for (int q = qry_offsets[b]; q < qry_offsets[b + 1]; ++q) {
      std::vector<double> all;
      for (int p = 0; p < ns; ++p) all.push_back(d2(q, p));
      std::sort(all.begin(), all.end());
      for (int j = 0; j < k; ++j) {
        const double want = j < ns ? std::sqrt(all[j]) : kInf;
        const double got = dist[static_cast<size_t>(q) * k + j];
        const int index = idx[static_cast<size_t>(q) * k + j];
        const bool ok = std::isinf(want)
                            ? std::isinf(got) && index == -1
                            : std::fabs(got - want) <= tolerance * std::max(1.0, want) &&
                                  index >= 0 && index < ns &&
                                  std::fabs(std::sqrt(d2(q, index)) - got) <=
                                      tolerance * std::max(1.0, got);
        if (!ok) {
          failures.add(what + ": query point " + std::to_string(q) + " slot " +
                       std::to_string(j) + " holds " + std::to_string(got) + " (index " +
                       std::to_string(index) + "), expected " + std::to_string(want));
          return false;
        }
      }
    }
  }
  return true;
}

// --- node-to-node ---------------------------------------------------------------------------

void half_extents(int dim, int v, double* h) {
  int q = v / dim;
  if (v % dim != 0 && v < 0) --q;
  const int r = v - q * dim;
  for (int j = 0; j < dim; ++j) h[j] = std::ldexp(1.0, j >= dim - r ? q : q - 1);
}

template <typename T>
bool node_call(std::mt19937& rng, int dim, int k, Failures& failures, const std::string& who) {
  const float boxsize = rng() % 2 ? 8.0f : 0.0f;
  const int groups = 3;
  std::vector<int> group_offsets(groups + 1, 0);
  for (int g = 1; g <= groups; ++g) group_offsets[g] = group_offsets[g - 1] + 1 + static_cast<int>(rng() % 4);
  const int nn = group_offsets.back();
  // Node<dim, T>: dim values of T, then log2_volume, padded to the alignment of T.
  const int per_node = dim + 1;
  std::vector<T> nodes(static_cast<size_t>(nn) * per_node);
  std::vector<int> counts(nn);
  std::uniform_real_distribution<double> coordinate(0.0, 8.0);
  std::vector<std::vector<double>> centre(nn, std::vector<double>(dim)), half(nn, std::vector<double>(dim));
  for (int i = 0; i < nn; ++i) {
    T* record = nodes.data() + static_cast<size_t>(i) * per_node;
    for (int j = 0; j < dim; ++j) {
      record[j] = static_cast<T>(coordinate(rng));
      centre[i][j] = record[j];
    }
    const int32_t log2_volume = static_cast<int32_t>(rng() % (2 * dim + 1)) - dim;
    std::memcpy(record + dim, &log2_volume, sizeof log2_volume);
    half_extents(dim, log2_volume, half[i].data());
    counts[i] = 1 + static_cast<int>(rng() % 5);
  }
  const auto distance2 = [&](int q, int o, bool farthest) {
    double sum = 0;
    for (int j = 0; j < dim; ++j) {
      const double d = wrap(centre[o][j] - centre[q][j], boxsize);
      const double s = half[o][j] + half[q][j];
      const double gap = farthest ? std::fabs(d) + s : std::fabs(d) - s;
      if (gap > 0) sum += gap * gap;
    }
    return sum;
  };
  // Every group lists every group, keyed by half the smallest squared box
  // distance between their nodes.
  std::vector<int> list_offsets(groups + 1, 0), ids;
  std::vector<float> keys;
  for (int b = 0; b < groups; ++b) {
    std::vector<std::pair<float, int>> row;
    for (int g = 0; g < groups; ++g) {
      double lb = kInf;
      for (int q = group_offsets[b]; q < group_offsets[b + 1]; ++q) {
        for (int o = group_offsets[g]; o < group_offsets[g + 1]; ++o) {
          lb = std::min(lb, distance2(q, o, false));
        }
      }
      row.emplace_back(static_cast<float>(lb * 0.5), g);
    }
    std::sort(row.begin(), row.end());
    for (const auto& [key, g] : row) {
      keys.push_back(key);
      ids.push_back(g);
    }
    list_offsets[b + 1] = static_cast<int>(ids.size());
  }
  const int64_t capacity = 1024;
  std::vector<float> rmax2(nn, -5.0f), out_keys(capacity, -5.0f);
  std::vector<int> out_offsets(nn + 1, -5), out_ids(capacity, -5);
  CallFrame frame;
  frame.arg(list_offsets.data(), {groups + 1})
      .arg(ids.data(), {static_cast<int64_t>(ids.size())})
      .arg(keys.data(), {static_cast<int64_t>(keys.size())})
      .arg(group_offsets.data(), {groups + 1})
      .arg(nodes.data(), {nn, per_node})
      .arg(counts.data(), {nn})
      .ret(rmax2.data(), {nn})
      .ret(out_offsets.data(), {nn + 1})
      .ret(out_ids.data(), {capacity})
      .ret(out_keys.data(), {capacity})
      .scalar("blocksize_fill", uint64_t{32 * (1 + rng() % 2)})
      .scalar("blocksize_sort", uint64_t{1 + rng() % 64})
      .scalar("boxsize", boxsize)
      .scalar("dim", int32_t{dim})
      .scalar("k", int32_t{k});
  const Outcome outcome = xla_standin::Call(KnnNode2NodeFFI, frame);
  const std::string what = who + " node-to-node dim " + std::to_string(dim) +
                           (sizeof(T) == 8 ? " double" : " float") + " k " + std::to_string(k);
  if (!outcome.ok()) {
    failures.add(what + ": " + outcome.message);
    return false;
  }
  constexpr double kLoose = 1e-5;
  for (int q = 0; q < nn; ++q) {
    const double r = rmax2[q];
    // The radius holds k points of the nodes met, or is +infinity.
    if (!std::isinf(r)) {
      long points = 0;
      for (int o = 0; o < nn; ++o) {
        if (distance2(q, o, true) <= r * (1 + kLoose)) points += counts[o];
      }
      if (!(r >= 0) || points < k) {
        failures.add(what + ": node " + std::to_string(q) + " has rmax2 " + std::to_string(r) +
                     " holding " + std::to_string(points) + " points");
        return false;
      }
    }
    // Its list: every node within the radius, none beyond it, ascending keys.
    std::vector<int> listed(nn, 0);
    for (int p = out_offsets[q]; p < out_offsets[q + 1]; ++p) {
      const int o = out_ids[p];
      if (o < 0 || o >= nn || distance2(q, o, false) > r * (1 + kLoose) + 1e-30 ||
          (p > out_offsets[q] && out_keys[p - 1] > out_keys[p])) {
        failures.add(what + ": node " + std::to_string(q) + " lists a wrong entry at " +
                     std::to_string(p));
        return false;
      }
      ++listed[o];
    }
    for (int o = 0; o < nn; ++o) {
      if (distance2(q, o, false) < r * (1 - kLoose) && listed[o] != 1) {
        failures.add(what + ": node " + std::to_string(q) + " misses node " + std::to_string(o));
        return false;
      }
    }
  }
  return true;
}

// --- the threads --------------------------------------------------------------------------

// One thread's calls: first one call of every handler, in an order of its
// own, the instant the gate opens; then `rounds` more with changing (dim, T)
// and k.
void thread_calls(int t, int rounds, StartGate* gate, Failures& failures) {
  std::mt19937 rng(1234u + t);
  const std::string who = "thread " + std::to_string(t);
  const int first_dim = 2 + t % 9;
  const bool first_double = t % 2 == 1;
  const int order = t % 3;
  if (gate != nullptr) gate->arrive_and_wait();
  for (int i = 0; i < 3; ++i) {
    switch ((order + i) % 3) {
      case 0: sort_call(rng, failures, who); break;
      case 1:
        first_double ? leaf_call<double>(rng, first_dim, 5, failures, who)
                     : leaf_call<float>(rng, first_dim, 5, failures, who);
        break;
      case 2:
        first_double ? node_call<double>(rng, first_dim, 5, failures, who)
                     : node_call<float>(rng, first_dim, 5, failures, who);
        break;
    }
  }
  static constexpr int kKs[] = {1, 5, 8, 17, 32, 33, 40};
  for (int round = 0; round < rounds; ++round) {
    const int dim = 2 + static_cast<int>(rng() % 9);
    const int k = kKs[rng() % std::size(kKs)];
    const bool is_double = rng() % 2 == 1;
    const bool ok = sort_call(rng, failures, who) &&
                    (is_double ? leaf_call<double>(rng, dim, k, failures, who)
                               : leaf_call<float>(rng, dim, k, failures, who)) &&
                    (is_double ? node_call<double>(rng, dim, k, failures, who)
                               : node_call<float>(rng, dim, k, failures, who));
    if (!ok) break;
    const cudaError_t pending = cudaPeekAtLastError();
    if (pending != cudaSuccess) {
      failures.add(who + ": a CUDA error is pending after successful calls: " +
                   cudaGetErrorString(pending));
      break;
    }
  }
}

void run_threads(int threads, int rounds, bool gated) {
  StartGate gate(threads);
  std::vector<Failures> failures(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back(thread_calls, t, rounds, gated ? &gate : nullptr, std::ref(failures[t]));
  }
  for (std::thread& thread : pool) thread.join();
  for (int t = 0; t < threads; ++t) {
    for (const std::string& message : failures[t].messages) ADD_FAILURE() << message;
  }
}

// Must stay the first test of this file (see the top).
TEST(Concurrency, FirstCallsOfAllHandlersAtOnceThenManyMore) { run_threads(kThreads, 6, true); }

// Later calls from threads that start and stop at different times.
TEST(Concurrency, StaggeredThreadsKeepTheirOwnResults) { run_threads(kThreads, 4, false); }

// Each thread's CUDA error state is its own: an error left pending on one
// thread is reported by the next call on that thread only.
TEST(Concurrency, PendingErrorsStayOnTheirThread) {
  std::atomic<int> wrong{0};
  StartGate gate(4);
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([t, &gate, &wrong] {
      const bool poison = t % 2 == 0;
      if (poison) {
        int word = 0;
        cudaMemcpyAsync(&word, &word, sizeof word, static_cast<cudaMemcpyKind>(9), nullptr);
      }
      gate.arrive_and_wait();
      std::vector<int> offsets{0, 2};
      std::vector<float> keys{2, 1}, keys_out(2);
      std::vector<int> vals{0, 1}, vals_out(2);
      CallFrame frame;
      frame.arg(offsets.data(), {2}).arg(keys.data(), {2}).arg(vals.data(), {2})
          .ret(keys_out.data(), {2}).ret(vals_out.data(), {2}).scalar("smem_size", uint64_t{4});
      const Outcome outcome = xla_standin::Call(SegmentSortFFI, frame);
      const bool as_expected =
          poison ? outcome.code == 13 &&
                       outcome.message == "CUDA error: invalid copy direction for memcpy"
                 : outcome.ok();
      if (!as_expected || cudaPeekAtLastError() != cudaSuccess) ++wrong;
    });
  }
  for (std::thread& thread : pool) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
