/*
 * Runs numbered items on several threads, heaviest first. RunHeaviestFirst is given a fixed list:
 * it orders the indices by weight, and workers claim them through an atomic counter. FeedingPool
 * receives items through Add while it runs and keeps them in a max-heap under a mutex that idle
 * workers wait on. In both, the calling thread is worker 0 and only the threads that could be
 * started take part. After all threads are joined, the failure of the lowest-numbered worker is
 * rethrown.
 */
#include "archive/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <numeric>
#include <system_error>
#include <thread>

namespace varnesk {

void RunHeaviestFirst(const std::vector<std::uint64_t>& weights, unsigned threads,
                      const std::function<void(unsigned worker, std::size_t item)>& run) {
  std::vector<std::size_t> order(weights.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A stable sort keeps items of equal weight in their input order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });

  // With 8 threads and 3 items there are 3 workers; with no items there is 1 worker, which finds
  // nothing to do.
  const unsigned workers =
      static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads, order.size())));
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(workers);
  auto work = [&](unsigned worker) {
    try {
      // Each fetch_add hands out one position to exactly one worker. A worker stops at the first
      // position past the end, or when its run throws.
      for (std::size_t i = next.fetch_add(1); i < order.size(); i = next.fetch_add(1)) {
        run(worker, order[i]);
      }
    } catch (...) {
      failures[worker] = std::current_exception();
    }
  };

  std::vector<std::thread> started;
  for (unsigned worker = 1; worker < workers; ++worker) {
    try {
      started.emplace_back(work, worker);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the running ones share the rest
    }
  }
  work(0);
  for (std::thread& thread : started) thread.join();
  // Only the first failure by worker number is rethrown; the others are discarded.
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

namespace {

// Heap order: the heavier item on top; of equal weights, the one added first.
bool Lighter(const std::pair<std::uint64_t, std::size_t>& a, const std::pair<std::uint64_t, std::size_t>& b) {
  // Used as the less-than of the heap functions, so the heaviest item is on top; among equal
  // weights the lower item number comes first.
  return a.first < b.first || (a.first == b.first && a.second > b.second);
}

}  // namespace

FeedingPool::FeedingPool(unsigned threads, std::function<void(unsigned worker, std::size_t item)> run)
    : m_run(std::move(run)), m_failures(std::max(1u, threads)) {
  for (unsigned worker = 1; worker < threads; ++worker) {
    try {
      m_threads.emplace_back([this, worker] { Work(worker); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the running ones share the rest
    }
  }
}

// Destroying the pool without Finish discards the items still waiting, lets running items
// complete, and rethrows nothing.
FeedingPool::~FeedingPool() { Stop(true); }

void FeedingPool::Add(std::size_t item, std::uint64_t weight) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_waiting.emplace_back(weight, item);
    std::push_heap(m_waiting.begin(), m_waiting.end(), Lighter);
  }
  m_ready.notify_one();
}

void FeedingPool::Finish() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
  }
  m_ready.notify_all();
  // The calling thread takes items as well, until the queue is closed and empty.
  Work(0);
  Stop(false);
  for (const std::exception_ptr& failure : m_failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

void FeedingPool::Work(unsigned worker) {
  try {
    for (;;) {
      std::size_t item = 0;
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Workers return only once the pool is closed and the heap is empty, so every item added
        // before Finish still runs.
        m_ready.wait(lock, [this] { return !m_waiting.empty() || m_closed; });
        if (m_waiting.empty()) return;  // closed, and nothing left
        std::pop_heap(m_waiting.begin(), m_waiting.end(), Lighter);
        item = m_waiting.back().second;
        m_waiting.pop_back();
      }
      m_run(worker, item);
    }
  } catch (...) {
    // A worker whose item throws takes no more items; the other workers take the rest.
    m_failures[worker] = std::current_exception();
  }
}

void FeedingPool::Stop(bool dropWaiting) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    if (dropWaiting) m_waiting.clear();
  }
  m_ready.notify_all();
  for (std::thread& thread : m_threads) {
    // Stop runs twice after Finish, once more from the destructor; by then the threads are already
    // joined and are skipped.
    if (thread.joinable()) thread.join();
  }
}

}  // namespace varnesk
