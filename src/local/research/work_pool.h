// A fixed set of threads over a range of indices, for grids whose items are
// independent and handle their own failures.
#pragma once
#include <cstddef>
#include <functional>

namespace halvane::local {

// task(i) once for every i in [0, count) on up to `jobs` threads, indices
// handed out in increasing order. An exception escaping a task stops further
// indices from starting and is rethrown here once every thread has stopped.
void for_each_index(std::size_t count, int jobs, const std::function<void(std::size_t)>& task);

}  // namespace halvane::local
