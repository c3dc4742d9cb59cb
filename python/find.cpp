// The _quillet_find extension module: the package's way to search. A Model is a template
// compiled once on its canvas (core/find/model.hpp); Model.find runs one request
// (core/find/find.hpp) and returns the matches in the scene's coordinates. Settings travel as
// _quillet's CompileConfig and MatchConfig; errors raise _quillet._Error with their kind.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cmath>

#include "core/find/find.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/without_gil.hpp"

// A model owns its compiled template through a shared handle and is never copied by pybind11.
namespace py = pybind11;

namespace quillet::python {

namespace {

// None means the option was not given. Anything else must cast to two doubles, and NaN or infinity
// in either raises ValueError naming the argument; for example, (0.5, inf) as scale_range gives
// "scale_range must be finite".
std::optional<std::pair<double, double>> pair_argument(const py::object& obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    const auto pair = obj.cast<std::pair<double, double>>();
    if (!std::isfinite(pair.first) || !std::isfinite(pair.second)) throw py::value_error(std::string(name) + " must be finite");
    return pair;
}

std::vector<std::uint8_t> bytes_of(const py::object& array, const char* name) {
    const RowOrderPixels pixels(image_argument(array, name));
    return {pixels.bytes().begin(), pixels.bytes().end()};
}

// The template (a 2-D uint8 array) with its mask (non-zero where a pixel counts), if any.
Template template_argument(const py::object& pixels, const py::object& mask) {
    // The pixels are copied into a vector, so the Template no longer depends on the array's buffer
    // after this returns.
    const RowOrderPixels px(image_argument(pixels, "template"));
    std::vector<std::uint8_t> data(px.bytes().begin(), px.bytes().end());
    // Without a mask every pixel counts. Template::create still reports its own failures through
    // value_or_raise, as _Error with their kind.
    if (mask.is_none()) return value_or_raise(Template::create(std::move(data), px.width(), px.height()));
    const RowOrderPixels counted(image_argument(mask, "mask"));
    // A mask of another size raises invalid_dimensions, carrying the mask's width and height
    // rather than the template's.
    if (counted.width() != px.width() || counted.height() != px.height())
        raise_error(QuilletError{err::InvalidDimensions{counted.width(), counted.height()}});
    return value_or_raise(Template::create_masked(std::move(data), {counted.bytes().begin(), counted.bytes().end()}, px.width(),
                                                  px.height()));
}

// Shared by the constructor and by unpickling, so pickled state passes the same conversions and
// checks as a caller's arguments.
Model make_model(const py::object& pixels, const py::object& mask, bool rotation, bool ranged, const py::object& scale_range,
                 const py::object& scale_step, const py::object& config) {
    ModelSettings settings;
    // A None config gives the default CompileConfig.
    settings.compile = config_argument<CompileConfig>(config, "config", "CompileConfig").value_or(CompileConfig{});
    settings.rotation = rotation;
    settings.ranged = ranged;
    settings.scale_range = pair_argument(scale_range, "scale_range");
    // Left unset when None; compiling then chooses the step from the template.
    if (!scale_step.is_none()) settings.scale_step = scale_step.cast<double>();
    // Every argument is converted while the GIL is held. The compile step after it sees only C++
    // values, so it can run with the GIL released.
    const Template tpl = template_argument(pixels, mask);
    return value_or_raise(without_gil([&] { return compile_model(tpl, settings); }));
}

// A deadline `seconds` from now; beyond a day as good as none, and far from the clock's overflow.
std::chrono::steady_clock::time_point deadline_in(const py::object& seconds) {
    // Without a timeout, the deadline is the latest time point, so the search never runs out of
    // time.
    if (seconds.is_none()) return std::chrono::steady_clock::time_point::max();
    const double left = seconds.cast<double>();
    // The test is written as !(left > 0), so NaN is rejected along with zero and negative values.
    if (!(left > 0.0)) throw py::value_error("timeout must be positive");
    // From one day on, the timeout counts as no deadline. This keeps now() plus the duration far
    // from the clock's overflow: 1e300 seconds, for example, would not fit in the clock's ticks.
    if (left >= 86400.0) return std::chrono::steady_clock::time_point::max();
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(left));
}

// Turns the search keywords into a SearchRequest; optional fields left as None keep
// SearchRequest's defaults.
SearchRequest request_of(const py::object& config, const py::object& nms_radius, const py::object& angle_range,
                         const py::object& k, bool every, double max_overlap) {
    SearchRequest request;
    request.config = config_argument<MatchConfig>(config, "config", "MatchConfig").value_or(MatchConfig{});
    if (!nms_radius.is_none()) request.nms_radius = size_argument(nms_radius, "nms_radius");
    request.angle_range = pair_argument(angle_range, "angle_range");
    // every takes precedence over k. every=True means all matches above min_score; otherwise a
    // given k means Top, and no k means Best.
    request.wanted = every ? Wanted::AllAbove : k.is_none() ? Wanted::Best : Wanted::Top;
    // When k is given it is converted through size_argument and stored, even if every is set.
    if (!k.is_none()) request.k = size_argument(k, "k");
    request.max_overlap = max_overlap;
    return request;
}

py::list find(const Model& model, const py::object& scene, const py::object& config, const py::object& nms_radius,
              const py::object& angle_range, const py::object& region, const py::object& k, bool every, double max_overlap,
              const py::object& timeout) {
    // The deadline is fixed first, so time spent converting arguments and the scene counts against
    // the timeout.
    const auto deadline = deadline_in(timeout);
    SearchRequest request = request_of(config, nms_radius, angle_range, k, every, max_overlap);
    // The deadline is carried by the match config and replaces whatever deadline the given
    // MatchConfig held.
    request.config.deadline = deadline;
    if (!region.is_none()) {
        // The region must cast to four integers. For example, (10, 20, 100, 50) keeps only matches
        // whose centre lies in the 100×50 rectangle at (10, 20).
        const auto [x, y, w, h] = region.cast<std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>>();
        request.region = Region{x, y, w, h};
    }
    // The view is taken from pixels, which stays in scope until the search below has finished.
    const RowOrderPixels pixels(image_argument(scene, "scene"));
    const ImageView view = pixels.view();
    // The search runs without the GIL; its lambda captures only C++ values (model, view, request),
    // never a Python object.
    const auto found = value_or_raise(without_gil([&] { return quillet::find(model, view, request); }));
    py::list out;
    // Angle, score and scale are widened to double so Python receives floats; x and y go out as
    // they are.
    for (const SceneMatch& m : found)
        out.append(py::make_tuple(m.x, m.y, static_cast<double>(m.angle_deg), static_cast<double>(m.score), static_cast<double>(m.scale)));
    return out;
}

// Runs only the coarsest-level scoring, with no nms_radius or k and the default overlap. The score
// map comes back as a numpy array together with the level it was taken at.
py::tuple coarse(const Model& model, const py::object& scene, const py::object& config, const py::object& angle_range) {
    const SearchRequest request = request_of(config, py::none(), angle_range, py::none(), false, kMaxOverlap);
    const RowOrderPixels pixels(image_argument(scene, "scene"));
    const ImageView view = pixels.view();
    const CoarseScores scores = value_or_raise(without_gil([&] { return coarse_scores(model, view, request); }));
    // The shape is (height, width), so rows come first. The array allocates its own memory, and
    // the scores are copied into it.
    py::array_t<float> map({scores.map.height, scores.map.width});
    std::copy(scores.map.scores.begin(), scores.map.scores.end(), map.mutable_data());
    return py::make_tuple(std::move(map), scores.level);
}

// Checks a request without a scene, building it with the same request_of that find uses, so both
// see the same checks.
void check(const Model& model, const py::object& config, const py::object& angle_range, bool every, double max_overlap) {
    check_or_raise(check_request(model, request_of(config, py::none(), angle_range, py::none(), every, max_overlap)));
}

std::vector<float> grid_scales(const Model& model, std::size_t level) {
    // Without pose search there is a single scale, 1.0.
    if (!model.searches_poses()) return {1.0f};
    // A level that pose_grid rejects raises _Error instead of returning a list.
    const PoseGrid grid = value_or_raise(model.compiled->pose_grid(level));
    std::vector<float> scales;
    for (std::size_t j = 0; j < grid.scales.count; ++j) scales.push_back(grid.scales.at(j));
    return scales;
}

py::object mask_of(const Template& tpl) {
    // An empty mask means every pixel counts, and Python receives None for it.
    if (tpl.mask().empty()) return py::none();
    std::vector<std::uint8_t> counted(tpl.mask().begin(), tpl.mask().end());
    // Every non-zero mask byte becomes 1, so a mask given as 0/255 reads back as 0/1.
    for (auto& m : counted) m = m != 0;
    return owned_array(std::move(counted), tpl.width(), tpl.height(), "the model's mask");
}

py::object template_of(const Template& tpl) {
    return owned_array({tpl.view().data.begin(), tpl.view().data.end()}, tpl.width(), tpl.height(), "the model's template");
}

// (template, mask or None, rotation, ranged, scale_range or None, scale_step or None, CompileConfig):
// what compiles the same model again.
py::tuple model_state(const Model& model) {
    // source() gives the template the model was compiled from; its pixels and mask become the
    // first two state items.
    const Template source = model.source();
    const ModelSettings& s = model.settings;
    // Unset optional settings become None, so make_model, given the same tuple back, leaves them
    // unset again.
    return py::make_tuple(template_of(source), mask_of(source), s.rotation, s.ranged, s.scale_range ? py::cast(*s.scale_range) : py::none(),
                          s.scale_step ? py::cast(*s.scale_step) : py::none(), s.compile);
}

Model model_from_state(const py::tuple& s) {
    // Any state other than a tuple of exactly seven items raises TypeError before anything is
    // converted.
    if (s.size() != 7) throw py::type_error("Model state must be a tuple of 7 items");
    // Unpickling compiles the model again through make_model rather than restoring compiled data,
    // so the state's values pass the same checks as a constructor call.
    return make_model(s[0], s[1], s[2].cast<bool>(), s[3].cast<bool>(), s[4], s[5], s[6]);
}

double polygon_overlap(const std::vector<std::pair<double, double>>& a, const std::vector<std::pair<double, double>>& b) {
    // Converts Python (x, y) pairs into the core's Polygon of points.
    const auto points = [](const auto& pairs) {
        Polygon out;
        for (const auto& [x, y] : pairs) out.push_back({x, y});
        return out;
    };
    return overlap(points(a), points(b));
}

// Gives a polygon back to Python as a list of (x, y) tuples.
py::list polygon_list(const Polygon& polygon) {
    py::list out;
    for (const Point& p : polygon) out.append(py::make_tuple(p.x, p.y));
    return out;
}

}  // namespace

PYBIND11_MODULE(_quillet_find, m) {
    // CompileConfig, MatchConfig and _Error are _quillet's.
    const py::module_ core = py::module_::import("_quillet");
    // Errors from this module must be _quillet's own _Error class, so the type is adopted rather
    // than created again. Importing _quillet first also makes its CompileConfig and MatchConfig
    // known for the conversions below.
    adopt_error_type(core.attr("_Error"));
    m.doc() = "Searching with a model: a template compiled once on its canvas, found by one request per call.";
    // The module's limits are exposed to Python: MAX_OVERLAP is also the default max_overlap of
    // find and check.
    m.attr("MAX_OVERLAP") = kMaxOverlap;
    m.attr("MAX_MATCHES") = kMaxMatches;
    m.def("overlap", &polygon_overlap, py::arg("a"), py::arg("b"),
          "The area two convex polygons ((x, y) vertices in either order) share, as a part of the smaller one's area.");
    py::class_<Model>(m, "Model",
                      "A template compiled once for every search: on a canvas grown so that turned and enlarged poses keep "
                      "every counted pixel, with the geometry that puts its placements back into the scene.")
        .def(py::init(&make_model), py::arg("template"), py::arg("mask") = py::none(), py::kw_only(), py::arg("rotation") = false,
             py::arg("ranged") = false, py::arg("scale_range") = py::none(), py::arg("scale_step") = py::none(),
             py::arg("config") = py::none(),
             "Compiles `template` (2-D uint8) with `mask` (non-zero where a pixel counts, or None): angles when `rotation`, "
             "the coarsest rotations on demand when `ranged` (an angle range is searched), scales from scale_range[0] to "
             "scale_range[1] at `scale_step` (by default one pixel at the counted pixel farthest from the centre).")
        .def_readonly("width", &Model::width, "The template's width.")
        .def_readonly("height", &Model::height, "The template's height.")
        .def_property_readonly("pad", [](const Model& m) { return py::make_tuple(m.pad_x, m.pad_y); },
                               "(x, y): the canvas's margin on each side.")
        .def_property_readonly("rotation", [](const Model& m) { return m.settings.rotation; }, "Whether angles are searched.")
        .def_property_readonly("scale_range", [](const Model& m) { return m.settings.scale_range; },
                               "(lo, hi): the scales searched, or None.")
        .def_property_readonly("scale_step", [](const Model& m) { return m.settings.scale_step; },
                               "The scale step as given, or None where it fits the template.")
        .def_property_readonly("config", [](const Model& m) { return m.settings.compile; }, "The compile settings.")
        .def_property_readonly("num_levels", [](const Model& m) { return m.compiled->num_levels(); }, "The pyramid levels compiled.")
        .def_property_readonly("template", [](const Model& m) { return template_of(m.source()); }, "The template's pixels.")
        .def_property_readonly("mask", [](const Model& m) { return mask_of(m.source()); },
                               "Which template pixels count (0/1), or None when all of them do.")
        .def_property_readonly("outline", [](const Model& m) { return polygon_list(m.hull); },
                               "The hull of the counted pixels' outer edges, (x, y) from the template's centre; [] when every "
                               "pixel counts.")
        .def("scales", &grid_scales, py::arg("level"), "The scales of the level's grid, smallest first; [1.0] without poses.")
        .def("find", &find, py::arg("scene"), py::arg("config") = py::none(), py::kw_only(), py::arg("nms_radius") = py::none(),
             py::arg("angle_range") = py::none(), py::arg("region") = py::none(), py::arg("k") = py::none(),
             py::arg("every") = false, py::arg("max_overlap") = kMaxOverlap, py::arg("timeout") = py::none(),
             "Matches in `scene` (2-D uint8) as (x, y, angle_deg, score, scale) tuples, best first: the best one (without k "
             "and every), up to k at distinct places, or every one above config.min_score (every=True). `region` is "
             "(x, y, width, height): only matches whose centre lies in it. [] when none reaches min_score.")
        .def("coarse_scores", &coarse, py::arg("scene"), py::arg("config") = py::none(), py::kw_only(),
             py::arg("angle_range") = py::none(),
             "(scores, level): the best score of each placement of the coarsest level searched, over its poses, as float32 "
             "(rows, columns), -inf where none scores; a placement (i, j) puts the template at (j, i) * 2**level.")
        .def("check", &check, py::arg("config") = py::none(), py::kw_only(), py::arg("angle_range") = py::none(),
             py::arg("every") = false, py::arg("max_overlap") = kMaxOverlap,
             "Raises _quillet._Error (kind invalid_request) for a request no search of this model can serve.")
        .def(py::pickle(&model_state, &model_from_state));
}

}  // namespace quillet::python
