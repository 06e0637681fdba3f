/*
 * Checks OrderIndex, which holds value ids ordered by a key and keeps equal keys in the order they
 * were inserted, against std::stable_sort. The index is walked in full and in random windows,
 * through Visit and through At, after ascending, tied, random and descending inserts.
 */
#include "whatsapp/order_index.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace vyn::whatsapp {
namespace {

// Checks the index against a stable sort of the same keys (ties in insertion order).
void CheckAgainstReference(const std::vector<int64_t>& keys, const OrderIndex& idx) {
  // Reference order: ids 0..n-1 stable-sorted by key, so ties keep their insertion order.
  std::vector<uint32_t> want(keys.size());
  for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
  std::stable_sort(want.begin(), want.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  ASSERT_EQ(idx.Size(), want.size());
  std::vector<uint32_t> all;
  idx.Visit(0, idx.Size(), [&](uint32_t v) { all.push_back(v); });
  ASSERT_EQ(all, want);
  // The fixed seed gives the same 200 windows on every run.
  std::mt19937 rng(7);
  for (int t = 0; t < 200; ++t) {
    // from may equal the size and to is capped at the size, so empty windows and windows running
    // past the end are both covered; for example, from 19990 with len 250 becomes 19990..20000.
    size_t from = rng() % (want.size() + 1), len = rng() % 300;
    size_t to = std::min(want.size(), from + len);
    std::vector<uint32_t> got;
    idx.Visit(from, to, [&](uint32_t v) { got.push_back(v); });
    ASSERT_EQ(got, std::vector<uint32_t>(want.begin() + from, want.begin() + to)) << from << ".." << to;
    // At is only checked at a position that exists.
    if (from < want.size()) {
      ASSERT_EQ(idx.At(from), want[from]);
    }
  }
}

TEST(OrderIndex, MatchesStableSort) {
  struct {
    const char* name;
    size_t n;
    int64_t keyRange;  // 0: ascending keys
  } cases[] = {{"ascending", 20000, 0}, {"random with many ties", 20000, 50}, {"random", 30000, 1000000},
               {"single", 1, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    std::vector<int64_t> keys;
    OrderIndex idx;
    for (size_t i = 0; i < c.n; ++i) {
      // With a key range of 50 over 20000 inserts, each key repeats about 400 times, which tests
      // tie order hard.
      int64_t k = c.keyRange == 0 ? static_cast<int64_t>(i) : static_cast<int64_t>(rng() % c.keyRange);
      keys.push_back(k);
      // The lambda lets the index look up the key of any stored id while it places the new one.
      idx.Insert(static_cast<uint32_t>(i), k, [&](uint32_t v) { return keys[v]; });
    }
    CheckAgainstReference(keys, idx);
  }
}

TEST(OrderIndex, DescendingInsertsAndEmpty) {
  OrderIndex idx;
  int calls = 0;
  // On an empty index a window wider than its size visits nothing.
  idx.Visit(0, 10, [&](uint32_t) { ++calls; });
  EXPECT_EQ(calls, 0);
  std::vector<int64_t> keys;
  for (int i = 0; i < 5000; ++i) {
    // Keys fall from 10000, so every insert goes in front of all earlier ones.
    keys.push_back(10000 - i);
    idx.Insert(static_cast<uint32_t>(i), keys.back(), [&](uint32_t v) { return keys[v]; });
  }
  CheckAgainstReference(keys, idx);
}

}  // namespace
}  // namespace vyn::whatsapp
