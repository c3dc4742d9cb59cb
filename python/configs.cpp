/*
 * Registers CompileConfig and MatchConfig as Python classes, each built entirely from its
 * ConfigTable. The constructor takes one keyword per field, defaulting to the C++ struct's value,
 * and read-only attributes convert the members back to Python. The pickled state is the tuple the
 * constructor takes, and unpickling rebuilds it through config_from, so it converts and validates
 * exactly as a constructor call does.
 */
#include "python/configs.hpp"

#include "python/classes.hpp"

namespace quillet::python {

namespace {

// Maps every index of the pack to py::object, so the constructor lambda takes exactly one object
// parameter per field.
template <std::size_t>
using Object = py::object;

template <class Config, std::size_t... I>
void def_constructor(py::class_<Config>& cls, std::index_sequence<I...>) {
    constexpr const auto& fields = ConfigTable<Config>::kFields;
    const Config defaults;
    // Each keyword's default is the default-constructed struct's member converted to Python, so
    // the signature always shows the struct's own defaults.
    cls.def(py::init([](const Object<I>&... values) { return config_from<Config>({values...}); }),
            (py::arg(std::get<I>(fields).name) = FieldArg<Config, I>::to_python(defaults.*std::get<I>(fields).member))...,
            init_doc(signature_params<Config>()).c_str());
}

template <class Config>
void register_config(py::module_& m) {
    using Table = ConfigTable<Config>;
    const std::string doc = class_doc(Table::kName, signature_params<Config>(), Table::kDoc);
    py::class_<Config> cls(m, Table::kName, doc.c_str());
    def_constructor(cls, std::make_index_sequence<kFieldCount<Config>>());
    for_each_field<Config>([&](const auto& field) {
        cls.def_property_readonly(
            field.name, [member = field.member](const Config& c) { return ArgOf<decltype(c.*member)>::to_python(c.*member); },
            field.doc);
    });
    cls.def("validate", [](const Config& c) { check_or_raise(c.validate()); }, "validate(self)\n--\n\nValidate the configuration.")
        .def("__repr__", &config_repr<Config>);
    // The (name, default, doc, choices) rows that the package and the command line read.
    cls.attr("_fields") = field_descriptions<Config>();
    def_state<Config>(cls, &config_state<Config>, [](const py::object& state) {
        // A state that is not a tuple of exactly kFieldCount items raises TypeError before any
        // field is converted.
        const py::tuple items = state_items(state, kFieldCount<Config>, Table::kName);
        std::array<py::object, kFieldCount<Config>> values;
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = items[i];
        return config_from<Config>(values);
    });
}

}  // namespace

void register_compile_config(py::module_& m) { register_config<CompileConfig>(m); }
void register_match_config(py::module_& m) { register_config<MatchConfig>(m); }

}  // namespace quillet::python
