// One task per index, run serially or on the worker pool, with results in index order and
// the same outcome either way.
#pragma once

#include <cstddef>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/util/error.hpp"

namespace quillet {

// The values of task(0) to task(n - 1), each a Result<T>, in index order. Serially the first
// error stops the run; in parallel every task runs and the lowest failing index's error is
// returned, so the outcome never depends on scheduling.
template <class T, class Task>
Result<std::vector<T>> map_indexed(std::size_t n, bool parallel, Task&& task) {
    std::vector<T> values;
    values.reserve(n);
    if (!parallel) {
        for (std::size_t i = 0; i < n; ++i) values.push_back(QUILLET_TRY(task(i)));
        return values;
    }
    std::vector<Result<T>> results(n);
    tbb::parallel_for(std::size_t{0}, n, [&](std::size_t i) { results[i] = task(i); });
    for (auto& r : results) values.push_back(QUILLET_TRY(std::move(r)));
    return values;
}

}  // namespace quillet
