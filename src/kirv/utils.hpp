// What other modules call of `kirv.utils` natively.
#pragma once

#include "interp/interp.hpp"

namespace kirv::utils {

namespace py = pybind11;

// The training, validation and testing row positions of `n` rows split by the shares `splits` with
// `random_seed`, as `split_dataset` gives them; `arrays`: each as a NumPy array of positions (cut
// at once) instead of a tuple of interpreter integers.
py::tuple split_positions(long long n, py::object splits, py::object random_seed, bool arrays);

}  // namespace kirv::utils
