// Generic classes: a class made as the statement `class Name(*orig_bases): ...` would make it.
#pragma once

#include "interp/interp.hpp"

namespace kirv::interp {

// Bases that stand for a class (`typing.Generic[T, S]`, `Base[T, S]`) are resolved through their
// `__mro_entries__` and the bases as written are kept in `__orig_bases__`, so the class is generic
// over the type variables its bases name and can itself be subscripted.
py::object make_generic_class(const std::string& module, const char* name, py::tuple orig_bases,
                              py::dict namespace_);

// `class Name(Base[<Base's own type variables>])`: a subclass generic over the same parameters.
// Binds the base and its type variables on `m` under their names, as the module would import them.
py::object make_generic_subclass(py::module_& m, const char* name, py::object base, py::dict namespace_);

}  // namespace kirv::interp
