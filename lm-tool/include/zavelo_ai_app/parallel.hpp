#pragma once
// The process-wide data-parallel pool: a fixed number of workers that split index ranges.
#include <cstddef>
#include <functional>

namespace zavelo_ai_app::parallel {

// Sizes the pool once: n workers, the calling thread being one of them; later calls (the pool
// already exists) are ignored.
void set_workers(size_t n);
// Runs body(begin, end) over [0, count) split across the workers and waits for all parts.
void parallel_for(size_t count, const std::function<void(size_t, size_t)>& body);
// Runs body over [0, count) in pieces of `chunk` that the workers take as they come free, so a
// worker slowed by other load holds up the rest less; for work whose result does not depend on
// which worker does which piece.
void parallel_chunks(size_t count, size_t chunk, const std::function<void(size_t, size_t)>& body);

}  // namespace zavelo_ai_app::parallel
