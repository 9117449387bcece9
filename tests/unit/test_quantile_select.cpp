#include "analysis/quantile_select.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Rows drawn at random, so that the sample of a row says where its ranks lie
// sometimes rightly and sometimes not; the row's figures at the 10 % ranks
// are checked against a sort by the Stat row's own tests, these at others.
struct RowKind {
  const char* what;
  int64_t (*value)(std::mt19937_64& random, size_t n);
};

const RowKind kKinds[] = {
    {"spread over fewer units than values",
     [](std::mt19937_64& r, size_t n) { return 1000 + static_cast<int64_t>(r() % (2 * n)); }},
    {"spread over many units",
     [](std::mt19937_64& r, size_t) { return 41667 + static_cast<int64_t>(r() % 20001); }},
    {"a tail of late values",
     [](std::mt19937_64& r, size_t) {
       return 41667 + 100000000 / static_cast<int64_t>(r() % 1000000 + 1);
     }},
    {"three values",
     [](std::mt19937_64& r, size_t) -> int64_t {
       const uint64_t u = r() % 100;
       return u < 2 ? 36667 : u < 98 ? 41667 : 46667;
     }},
    {"two values", [](std::mt19937_64& r, size_t) -> int64_t { return r() % 2 ? 5 : 9; }},
    {"a few values across the whole range",
     [](std::mt19937_64& r, size_t) -> int64_t {
       const int64_t values[] = {INT64_MIN, -1, 0, 7, INT64_MAX};
       return values[r() % 5];
     }},
    {"any 64-bit values",
     [](std::mt19937_64& r, size_t) { return static_cast<int64_t>(r() >> (r() % 64)); }},
};

TEST(QuantileSelectTest, ValuesAtAnyTwoRanksAreASortsAndTheRowIsOnlyRead) {
  std::mt19937_64 random(20240305);
  QuantileScratch scratch;  // shared across rows, as the Stat rows share one
  for (const RowKind& kind : kKinds) {
    for (size_t n : {2, 63, 64, 65, 200, 1440, 14464}) {
      SCOPED_TRACE(std::string(kind.what) + ", " + std::to_string(n) + " values");
      std::vector<int64_t> row(n);
      for (int64_t& v : row) v = kind.value(random, n);
      const std::vector<int64_t> before = row;
      std::vector<int64_t> sorted = row;
      std::sort(sorted.begin(), sorted.end());
      // The ends, neighbours, and ranks at random.
      std::vector<std::pair<size_t, size_t>> ranks = {{0, n - 1}, {0, 1}, {n - 2, n - 1}};
      for (int i = 0; i < 8; ++i) {
        const size_t a = random() % n;
        const size_t b = random() % n;
        if (a != b) ranks.emplace_back(std::min(a, b), std::max(a, b));
      }
      for (const auto& [lo, hi] : ranks) {
        const QuantilePair q =
            SelectQuantiles(row.data(), n, lo, hi, sorted.front(), sorted.back(), scratch);
        EXPECT_EQ(q.low, sorted[lo]) << "ranks " << lo << ", " << hi;
        EXPECT_EQ(q.high, sorted[hi]) << "ranks " << lo << ", " << hi;
      }
      EXPECT_EQ(row, before);
    }
  }
}

}  // namespace
