// How a scan or a preparation runs: on the calling thread, or spread over the worker pool.
#pragma once

namespace quillet {

enum class Execution { Serial, Parallel };

}  // namespace quillet
