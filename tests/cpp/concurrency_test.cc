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
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/device.h"
#include "common/records.h"
#include "ffi/handlers.h"
#include "node2node_reference.h"
#include "valid_calls.h"
#include "xla_standin.h"

namespace {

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

// --- segmented sort -----------------------------------------------------------------------

bool sort_call(std::mt19937& rng, Failures& failures, const std::string& who) {
  const int segments = 1 + static_cast<int>(rng() % 5);
  std::vector<int> offsets(segments + 1, 0);
  for (int s = 1; s <= segments; ++s) offsets[s] = offsets[s - 1] + static_cast<int>(rng() % 40);
  std::vector<float> keys(offsets.back());
  for (float& key : keys) key = static_cast<float>(static_cast<int>(rng() % 200) - 100) * 0.5f;
  valid_calls::SortCall c(offsets, keys, rng() % 2 ? 16 : 512);
  kessor_cpu::clear_recorded_work();
  const Outcome outcome = c.run();
  if (!outcome.ok()) {
    failures.add(who + " sort: " + outcome.message);
    return false;
  }
  if (kessor_cpu::recorded_work().size() != 3) {
    failures.add(who + " sort: " + std::to_string(kessor_cpu::recorded_work().size()) +
                 " work records on this thread, expected 3");
  }
  if (const std::string wrong = c.mismatch(); !wrong.empty()) {
    failures.add(who + " sort: " + wrong);
    return false;
  }
  return true;
}

// --- leaf-to-leaf ---------------------------------------------------------------------------

template <typename T>
bool leaf_call(std::mt19937& rng, int dim, int k, Failures& failures, const std::string& who) {
  const float boxsize = rng() % 2 ? 4.0f : 0.0f;
  const int src_leaves = 3, qry_leaves = 2 + static_cast<int>(rng() % 2);
  valid_calls::Leaves<T> leaves;
  leaves.dim = dim;
  leaves.src_leaf_offsets.assign(src_leaves + 1, 0);
  leaves.qry_leaf_offsets.assign(qry_leaves + 1, 0);
  for (int s = 1; s <= src_leaves; ++s) {
    leaves.src_leaf_offsets[s] = leaves.src_leaf_offsets[s - 1] + static_cast<int>(rng() % 12);
  }
  for (int q = 1; q <= qry_leaves; ++q) {
    leaves.qry_leaf_offsets[q] = leaves.qry_leaf_offsets[q - 1] + 1 + static_cast<int>(rng() % 6);
  }
  std::uniform_real_distribution<double> coordinate(0.0, 4.0);
  leaves.src_pos.resize(static_cast<size_t>(leaves.src_leaf_offsets.back()) * dim);
  leaves.qry_pos.resize(static_cast<size_t>(leaves.qry_leaf_offsets.back()) * dim);
  for (T& x : leaves.src_pos) x = static_cast<T>(coordinate(rng));
  for (T& x : leaves.qry_pos) x = static_cast<T>(coordinate(rng));
  // Every query leaf lists every source leaf, keyed by half the smallest
  // squared distance between their points and sorted by key.
  const auto d2 = [&](int q, int p) {
    double sum = 0;
    for (int j = 0; j < dim; ++j) {
      const double d = node2node_reference::wrap<double>(
          static_cast<double>(leaves.src_pos[p * dim + j]) - leaves.qry_pos[q * dim + j], boxsize);
      sum += d * d;
    }
    return sum;
  };
  leaves.list_offsets.assign(qry_leaves + 1, 0);
  for (int b = 0; b < qry_leaves; ++b) {
    std::vector<std::pair<float, int>> row;
    for (int s = 0; s < src_leaves; ++s) {
      double lb = kInf;
      for (int q = leaves.qry_leaf_offsets[b]; q < leaves.qry_leaf_offsets[b + 1]; ++q) {
        for (int p = leaves.src_leaf_offsets[s]; p < leaves.src_leaf_offsets[s + 1]; ++p) {
          lb = std::min(lb, d2(q, p));
        }
      }
      row.emplace_back(std::isinf(lb) ? 1e30f : static_cast<float>(lb * 0.5), s);
    }
    std::sort(row.begin(), row.end());
    for (const auto& [key, s] : row) {
      leaves.list_keys.push_back(key);
      leaves.list_ids.push_back(s);
    }
    leaves.list_offsets[b + 1] = static_cast<int>(leaves.list_ids.size());
  }
  valid_calls::LeafCall<T> c(std::move(leaves), k, boxsize);
  kessor_cpu::clear_recorded_work();
  const Outcome outcome = c.run();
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
  if (const std::string wrong = c.mismatch(sizeof(T) == 4 ? 2e-5 : 1e-12); !wrong.empty()) {
    failures.add(what + ": " + wrong);
    return false;
  }
  return true;
}

// --- node-to-node ---------------------------------------------------------------------------

template <int dim, typename T>
bool node_call(std::mt19937& rng, int k, Failures& failures, const std::string& who) {
  node2node_reference::Tree<dim, T> tree;
  tree.boxsize = rng() % 2 ? 8.0f : 0.0f;
  const int groups = 3;
  tree.group_offsets.assign(groups + 1, 0);
  for (int g = 1; g <= groups; ++g) {
    tree.group_offsets[g] = tree.group_offsets[g - 1] + 1 + static_cast<int>(rng() % 4);
  }
  const int nn = tree.group_offsets.back();
  std::uniform_real_distribution<double> coordinate(0.0, 8.0);
  tree.nodes.resize(nn);
  for (kessor::Node<dim, T>& node : tree.nodes) {
    for (int j = 0; j < dim; ++j) node.center[j] = static_cast<T>(coordinate(rng));
    node.log2_volume = static_cast<int32_t>(rng() % (2 * dim + 1)) - dim;
    tree.node_counts.push_back(1 + static_cast<int>(rng() % 5));
  }
  // Every group lists every group, keyed by half the smallest squared box
  // distance between their nodes.
  tree.row_offsets.assign(groups + 1, 0);
  for (int b = 0; b < groups; ++b) {
    std::vector<std::pair<float, int>> row;
    for (int g = 0; g < groups; ++g) {
      row.emplace_back(node2node_reference::group_min_distance2(tree, b, g) * 0.5f, g);
    }
    std::sort(row.begin(), row.end());
    for (const auto& [key, g] : row) {
      tree.row_keys.push_back(key);
      tree.row_ids.push_back(g);
    }
    tree.row_offsets[b + 1] = static_cast<int>(tree.row_ids.size());
  }
  const uint64_t blocksize_fill = 32 * (1 + rng() % 2), blocksize_sort = 1 + rng() % 64;
  valid_calls::NodeCall<dim, T> c(std::move(tree), k, 1024, blocksize_fill, blocksize_sort);
  const Outcome outcome = c.run();
  const std::string what = who + " node-to-node dim " + std::to_string(dim) +
                           (sizeof(T) == 8 ? " double" : " float") + " k " + std::to_string(k);
  if (!outcome.ok()) {
    failures.add(what + ": " + outcome.message);
    return false;
  }
  if (const std::string wrong = c.mismatch(); !wrong.empty()) {
    failures.add(what + ": " + wrong);
    return false;
  }
  return true;
}

// node_call for a dim known only at run time.
template <typename T, int... dims>
bool node_call_dim(std::integer_sequence<int, dims...>, std::mt19937& rng, int dim, int k,
                   Failures& failures, const std::string& who) {
  bool ok = false;
  ((dim == dims ? (ok = node_call<dims, T>(rng, k, failures, who), true) : false) || ...);
  return ok;
}

template <typename T>
bool node_call(std::mt19937& rng, int dim, int k, Failures& failures, const std::string& who) {
  return node_call_dim<T>(std::integer_sequence<int, 2, 3, 4, 5, 6, 7, 8, 9, 10>(), rng, dim, k,
                          failures, who);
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
      const Outcome outcome = valid_calls::SortCall({0, 2}, {2, 1}, 4).run();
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
