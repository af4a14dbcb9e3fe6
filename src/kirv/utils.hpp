// What other modules call of `kirv.utils` natively.
#pragma once

#include "interp/interp.hpp"

namespace kirv::utils {

namespace py = pybind11;

// The training, validation and testing row positions of `n` rows split by the shares `splits` with
// `random_seed`, each as a NumPy array of positions: the one split behind `split_dataset` (which
// gives them as tuples of interpreter integers) and the dataset builders.
py::tuple split_positions(long long n, py::object splits, py::object random_seed);

}  // namespace kirv::utils
