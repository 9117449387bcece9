// The report's lists (a run's jumps, zone changes, time source gaps and
// stalls, a device's silences in a run, a device's drop events): each keeps
// its first kListedAtMost entries and counts the rest, so that memory does
// not grow with the rows while counts, sums and gates take them all.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

constexpr size_t kListedAtMost = 1000;

// Adds `item` to `list` while it holds fewer than kListedAtMost; else counts
// it in *leftOut. Whether it was kept.
template <typename T>
bool List(std::vector<T>* list, size_t* leftOut, T item) {
  if (list->size() < kListedAtMost) {
    list->push_back(std::move(item));
    return true;
  }
  ++*leftOut;
  return false;
}
