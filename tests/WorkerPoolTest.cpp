/*
 * Tests RunHeaviestFirst and FeedingPool by recording, from inside the callbacks, which items ran,
 * on which worker index and on which threads. For RunHeaviestFirst, the tests require that each
 * item runs exactly once with a worker index below the thread count. A single thread must take
 * items heaviest first, with ties in input order, and the calling thread takes part. A throwing
 * item must be rethrown only after every item has run. The FeedingPool tests add items while
 * workers may already run them, expect Finish to rethrow an item's exception, and expect a pool
 * destroyed without Finish to return before running everything.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "archive/WorkerPool.h"

namespace {

using varnesk::RunHeaviestFirst;

// Weights fall in 0..96, so any count above 97 forces equal weights and exercises the tie order;
// item 0 always weighs 0.
std::vector<std::uint64_t> Weights(std::size_t count) {
  std::vector<std::uint64_t> weights;
  for (std::size_t i = 0; i < count; ++i) weights.push_back((i * 2654435761u) % 97);
  return weights;
}

TEST(WorkerPool, RunsEveryItemOnceOnAWorkerOfItsOwn) {
  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(threads);
    const std::vector<std::uint64_t> weights = Weights(1000);
    std::vector<std::atomic<int>> runs(weights.size());
    // ~0u marks an item that never ran, which the EXPECT_LT on workerOf below then reports.
    std::vector<unsigned> workerOf(weights.size(), ~0u);  // a slot per item
    std::mutex mutex;
    std::set<std::thread::id> ids;
    RunHeaviestFirst(weights, threads, [&](unsigned worker, std::size_t item) {
      runs[item].fetch_add(1);
      workerOf[item] = worker;
      // Only the set needs the lock; runs is atomic, and each workerOf slot is written by the one
      // call for its item.
      std::lock_guard<std::mutex> lock(mutex);
      ids.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < weights.size(); ++i) {
      EXPECT_EQ(runs[i].load(), 1) << i;
      EXPECT_LT(workerOf[i], threads) << i;
    }
    // At most, not exactly, the thread count, since the pool may finish before every thread gets
    // an item.
    EXPECT_LE(ids.size(), threads);
  }
}

TEST(WorkerPool, OneThreadTakesTheHeaviestFirstAndTiesInOrder) {
  // Traced: the two 9s (items 1, 3) in input order, then 7 (item 6), the 5s (items 0, 5), 1 (item
  // 2), 0 (item 4).
  const std::vector<std::uint64_t> weights = {5, 9, 1, 9, 0, 5, 7};
  std::vector<std::size_t> order;
  RunHeaviestFirst(weights, 1, [&](unsigned worker, std::size_t item) {
    EXPECT_EQ(worker, 0u);
    order.push_back(item);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 6, 0, 5, 2, 4}));
}

TEST(WorkerPool, TheCallingThreadWorksAndNoMoreThreadsThanItems) {
  std::mutex mutex;
  std::set<std::thread::id> ids;
  // Two items with 16 threads asked for: worker indices must stay below 2, so the worker count is
  // capped at the item count.
  RunHeaviestFirst({3, 4}, 16, [&](unsigned worker, std::size_t) {
    EXPECT_LT(worker, 2u);
    std::lock_guard<std::mutex> lock(mutex);
    ids.insert(std::this_thread::get_id());
  });
  EXPECT_LE(ids.size(), 2u);

  const std::thread::id self = std::this_thread::get_id();
  // One item on two threads runs as worker 0 on the calling thread itself.
  RunHeaviestFirst({1}, 2, [&](unsigned worker, std::size_t) {
    EXPECT_EQ(worker, 0u);
    EXPECT_EQ(std::this_thread::get_id(), self);
  });

  int calls = 0;
  RunHeaviestFirst({}, 2, [&](unsigned, std::size_t) { ++calls; });
  // The empty list adds no calls, and three items on zero threads still run, so the total is 3.
  RunHeaviestFirst({1, 2, 3}, 0, [&](unsigned, std::size_t) { ++calls; });  // 0 means 1
  EXPECT_EQ(calls, 3);
}

TEST(WorkerPool, AThrowingItemStopsItsThreadOnlyAndIsRethrownAfterAll) {
  const std::vector<std::uint64_t> weights = Weights(300);
  std::vector<std::atomic<int>> runs(weights.size());
  EXPECT_THROW(RunHeaviestFirst(weights, 2,
                                [&](unsigned, std::size_t item) {
                                  runs[item].fetch_add(1);
                                  if (item == 17) throw std::runtime_error("item 17");
                                }),
               std::runtime_error);
  // Every item, including the throwing item 17, must have run exactly once before the exception
  // leaves RunHeaviestFirst.
  for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
}

TEST(FeedingPool, RunsItemsWhileTheyAreAddedEachOnce) {
  for (unsigned threads : {1u, 2u, 3u}) {
    SCOPED_TRACE(threads);
    const std::vector<std::uint64_t> weights = Weights(600);
    std::vector<std::atomic<int>> runs(weights.size());
    std::atomic<int> runBeforeFinish{0};
    std::atomic<bool> finishing{false};
    // Written only when there is a single thread, so no other thread touches it.
    std::vector<std::size_t> order;  // of worker 0 alone, when it is the only one
    varnesk::FeedingPool pool(threads, [&](unsigned worker, std::size_t item) {
      EXPECT_LT(worker, threads);
      runs[item].fetch_add(1);
      if (!finishing) runBeforeFinish.fetch_add(1);
      if (threads == 1) order.push_back(item);
    });
    for (std::size_t i = 0; i < weights.size(); ++i) pool.Add(i, weights[i]);
    // Started threads take items before Finish (bounded wait for a loaded machine).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The bounded wait is skipped for one thread, because that case expects no item to run before
    // Finish.
    while (threads > 1 && runBeforeFinish == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    finishing = true;
    pool.Finish();
    for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    if (threads > 1) {
      EXPECT_GT(runBeforeFinish.load(), 0) << "the started threads work while items come";
    } else {
      EXPECT_EQ(runBeforeFinish.load(), 0);
      std::vector<std::size_t> expected(weights.size());
      std::iota(expected.begin(), expected.end(), std::size_t{0});
      // stable_sort by descending weight keeps equal weights in the order they were added.
      std::stable_sort(expected.begin(), expected.end(),
                       [&](std::size_t a, std::size_t b) { return weights[a] > weights[b]; });
      EXPECT_EQ(order, expected) << "heaviest first, equal weights in the order added";
    }
  }
}

TEST(FeedingPool, AThrowingItemIsRethrownByFinishAndAProducerThatGivesUpIsNotKeptWaiting) {
  std::vector<std::atomic<int>> runs(200);
  varnesk::FeedingPool pool(2, [&](unsigned, std::size_t item) {
    runs[item].fetch_add(1);
    if (item == 17) throw std::runtime_error("item 17");
  });
  for (std::size_t i = 0; i < runs.size(); ++i) pool.Add(i, 1);
  EXPECT_THROW(pool.Finish(), std::runtime_error);
  for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << i;

  // Given up on: what waits is dropped, what runs is waited for, nothing hangs.
  std::atomic<int> ran{0};
  {
    varnesk::FeedingPool abandoned(2, [&](unsigned, std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ran.fetch_add(1);
    });
    // Weight i makes later items heavier; leaving the block destroys the pool without Finish, and
    // with 1 ms per item the test expects fewer than 1000 runs.
    for (std::size_t i = 0; i < 1000; ++i) abandoned.Add(i, i);
  }
  EXPECT_LT(ran.load(), 1000);
}

}  // namespace
