// The configuration classes, each described once by a table of fields: name, member, attribute
// doc line, and whether the repr shows it; defaults come from the C++ struct itself. The table
// makes the class's constructor and its text signature, the read-only attributes, the repr,
// the pickled state, and `_fields`, which the quillet package reads for its keywords and the
// command line for its options.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <string>
#include <tuple>
#include <utility>

#include "core/bank/rotated.hpp"
#include "core/search/records.hpp"
#include "python/args.hpp"

namespace quillet::python {

template <class Config, class T>
struct Field {
    const char* name;
    T Config::*member;
    const char* doc;
    bool in_repr = true;
};

template <class Config>
struct ConfigTable;

template <>
struct ConfigTable<CompileConfig> {
    static constexpr const char* kName = "CompileConfig";
    static constexpr const char* kDoc = "Configuration for compiling a template with rotation support.";
    static constexpr std::tuple kFields{
        Field{"max_levels", &CompileConfig::max_levels, "Maximum pyramid levels to build."},
        Field{"coarse_step_deg", &CompileConfig::coarse_step_deg, "Rotation step in degrees at the coarsest level."},
        Field{"min_step_deg", &CompileConfig::min_step_deg, "Minimum rotation step in degrees across levels."},
        Field{"fill_value", &CompileConfig::fill_value, "Fill value used for out-of-bounds rotations."},
        Field{"precompute_coarsest", &CompileConfig::precompute_coarsest, "Precompute all rotations for the coarsest level."},
    };
};

template <>
struct ConfigTable<MatchConfig> {
    static constexpr const char* kName = "MatchConfig";
    static constexpr const char* kDoc = "Configuration for the matching process.";
    static constexpr std::tuple kFields{
        Field{"metric", &MatchConfig::metric, "Matching metric (\"zncc\" or \"ssd\")."},
        Field{"rotation", &MatchConfig::rotation, "Rotation mode (\"enabled\" or \"disabled\")."},
        Field{"parallel", &MatchConfig::parallel, "Enable parallel execution."},
        Field{"max_image_levels", &MatchConfig::max_image_levels, "Maximum image pyramid levels.", false},
        Field{"beam_width", &MatchConfig::beam_width, "Candidates kept per level."},
        Field{"per_angle_topk", &MatchConfig::per_angle_topk, "Top peaks per angle at the coarsest level.", false},
        Field{"nms_radius", &MatchConfig::nms_radius, "Non-maximum suppression radius.", false},
        Field{"roi_radius", &MatchConfig::roi_radius, "Refinement ROI radius.", false},
        Field{"angle_half_range_steps", &MatchConfig::angle_half_range_steps, "Angle search half-range in steps.", false},
        Field{"min_var_i", &MatchConfig::min_var_i, "Minimum image patch variance for ZNCC.", false},
        Field{"min_score", &MatchConfig::min_score, "Minimum score threshold.", false},
    };
};

template <class Config>
constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(ConfigTable<Config>::kFields)>;

template <class Config, class Visit>
void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... field) { (visit(field), ...); }, ConfigTable<Config>::kFields);
}

template <class T>
using ArgOf = Arg<std::remove_cvref_t<T>>;

template <class Config, std::size_t I>
using FieldArg = ArgOf<decltype(Config{}.*std::get<I>(ConfigTable<Config>::kFields).member)>;

template <class Config, std::size_t... I>
Config config_from(const std::array<py::object, sizeof...(I)>& values, std::index_sequence<I...>) {
    constexpr const auto& fields = ConfigTable<Config>::kFields;
    // Braces run the conversions in order: every argument's type is checked before any word
    // is parsed.
    auto raws = std::tuple{FieldArg<Config, I>::convert(values[I], std::get<I>(fields).name)...};
    Config config;
    ((config.*std::get<I>(fields).member = FieldArg<Config, I>::finish(std::get<I>(raws))), ...);
    check_or_raise(config.validate());
    return config;
}

// The configuration these arguments describe, given in field order.
template <class Config>
Config config_from(const std::array<py::object, kFieldCount<Config>>& values) {
    return config_from<Config>(values, std::make_index_sequence<kFieldCount<Config>>());
}

// "name=default, ..." for the text signature.
template <class Config>
std::string signature_params() {
    const Config defaults;
    std::string params;
    for_each_field<Config>([&](const auto& field) {
        using A = ArgOf<decltype(defaults.*field.member)>;
        params += (params.empty() ? "" : ", ") + std::string(field.name) + "=" + A::signature_text(defaults.*field.member);
    });
    return params;
}

template <class Config>
std::string config_repr(const Config& config) {
    std::string fields;
    for_each_field<Config>([&](const auto& field) {
        if (!field.in_repr) return;
        using A = ArgOf<decltype(config.*field.member)>;
        fields += (fields.empty() ? "" : ", ") + std::string(field.name) + "=" + A::repr_text(config.*field.member);
    });
    return std::string(ConfigTable<Config>::kName) + "(" + fields + ")";
}

// The field values in table order, as the constructor takes them.
template <class Config>
py::object config_state(const Config& config) {
    py::list values;
    for_each_field<Config>([&](const auto& field) {
        values.append(ArgOf<decltype(config.*field.member)>::to_python(config.*field.member));
    });
    return py::tuple(values);
}

// (name, default, doc, choices) per field; choices is a tuple of words, or None.
template <class Config>
py::tuple field_descriptions() {
    const Config defaults;
    py::list rows;
    for_each_field<Config>([&](const auto& field) {
        using A = ArgOf<decltype(defaults.*field.member)>;
        py::object choices = py::none();
        if constexpr (requires { A::choices(); }) choices = A::choices();
        rows.append(py::make_tuple(field.name, A::to_python(defaults.*field.member), field.doc, choices));
    });
    return py::tuple(rows);
}

void register_compile_config(py::module_& m);
void register_match_config(py::module_& m);

}  // namespace quillet::python
