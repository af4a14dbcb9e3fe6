// Generic classes: a class made as the statement `class Name(*orig_bases): ...` would make it.
#pragma once

#include "interp/interp.hpp"

namespace kirv::interp {

// Bases that stand for a class (`typing.Generic[T, S]`, `Base[T, S]`) are resolved through their
// `__mro_entries__` and the bases as written are kept in `__orig_bases__`, so the class is generic
// over the type variables its bases name and can itself be subscripted.
py::object make_generic_class(const std::string& module, const char* name, py::tuple orig_bases,
                              py::dict namespace_);

}  // namespace kirv::interp
