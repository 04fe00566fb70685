#pragma once
// The process-wide data-parallel pool: a fixed number of workers that split index ranges.
#include <cstddef>
#include <functional>

namespace zavelo_ai_app::parallel {

// Sizes the pool once; later calls (the pool already exists) are ignored.
void set_workers(size_t n);
// Runs body(begin, end) over [0, count) split across the workers and waits for all parts.
void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body);

}  // namespace zavelo_ai_app::parallel
