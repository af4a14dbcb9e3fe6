// A blank pattern for new record modules. No module of the package imports it, so its table is
// part of the schema only where a caller imports it first: it is served on demand by an import
// finder (every other module of the extension is created when the package loads).
#include "kirv/db/models/records.hpp"

namespace kirv::db::models::template_module {

using namespace kirv::interp;

namespace {
const char* kModule = "kirv.db.models.__template__";
}

void init(py::module_ m) {
    m.doc() = "\nBlank Template for new models\n\nNote:\n    * Prefer \"Model\" over \"ModelRecord\".\n";
    m.attr("datetime") = mod("datetime").attr("datetime");
    for (auto* name : {"TIMESTAMP", "Column", "Integer", "String"}) m.attr(name) = sa(name);
    m.attr("Base") = base();

    py::dict ns;
    ns["id"] = column(sa("Integer"), py::arg("primary_key") = true);
    ns["name"] = column(sa("String"));
    ns["created"] = column(sa("TIMESTAMP"), py::arg("default") = utcnow());
    ns["modified"] = column(sa("TIMESTAMP"), py::arg("onupdate") = utcnow());
    m.attr("Template") = make_record(kModule, "Template", "template", ns);
}

// Puts on `sys.meta_path` a finder that loads this module when it is imported by name.
void install_finder() {
    const char* finder_module = "kirv.db.models";
    py::dict ns;
    ns["find_spec"] = method(finder_module, "_TemplateFinder", "find_spec",
                             {p("self"), p("fullname"), p("path").def(py::none()), p("target").def(py::none())},
                             [](Args& a) -> py::object {
                                 if (a[1].cast<std::string>() != kModule) return py::none();
                                 return cached_attr("importlib.machinery", "ModuleSpec")(kModule, a[0]);
                             });
    ns["create_module"] = method(finder_module, "_TemplateFinder", "create_module", {p("self"), p("spec")},
                                 [](Args&) { return py::object(py::none()); });
    ns["exec_module"] = method(finder_module, "_TemplateFinder", "exec_module", {p("self"), p("module")},
                               [](Args& a) {
                                   init(py::reinterpret_borrow<py::module_>(a[1]));
                                   return py::object(py::none());
                               });
    py::object finder = make_class(finder_module, "_TemplateFinder", py::tuple(), ns)();
    mod("sys").attr("meta_path").attr("append")(finder);
}

}  // namespace kirv::db::models::template_module
