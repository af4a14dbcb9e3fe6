// What the drift scans ask of the drift-measure module besides its registries.
#pragma once

#include "interp/interp.hpp"

namespace kirv::drift_measures {

namespace py = pybind11;

// The measure that a binning wrapper (a measure registered with automatic binning) calls with the
// two samples' shares; null for any other callable. A scan that has binned two samples once can
// hand the shares to every binned measure through it.
py::object binned_measure(py::handle wrapper);

// The two-sided p-value of SciPy's `ks_2samp(x, y)` for samples too large for its exact method,
// computed natively (the same statistic, SciPy's asymptotic distribution); null where SciPy must
// answer itself.
py::object ks_2samp_large_pvalue(py::handle x, py::handle y);

}  // namespace kirv::drift_measures
