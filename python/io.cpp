// The _quillet_io extension module: images read from PNG and JPEG files with the same
// decoders and the same reduction to 8-bit luminance as Template.from_file, for scenes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/image/io.hpp"
#include "python/without_gil.hpp"

namespace py = pybind11;

namespace {

py::array_t<std::uint8_t> load_gray(const std::string& path) {
    auto image = quillet::python::without_gil([&] { return quillet::load_gray_image(path); });
    if (!image) throw std::runtime_error(image.error().message());
    py::array_t<std::uint8_t> out({image->height(), image->width()});
    std::memcpy(out.mutable_data(), image->data().data(), image->data().size());
    return out;
}

}  // namespace

PYBIND11_MODULE(_quillet_io, m) {
    m.doc() = "Image files for quillet: PNG and JPEG read as 8-bit luminance.";
    m.def("load_gray", &load_gray, py::arg("path"),
          "load_gray(path)\n--\n\nRead a PNG or JPEG file (chosen by extension) as a 2-D uint8 array of luminance.\n"
          "Colour is reduced with BT.601 weights and alpha is dropped, as for Template.from_file.\n"
          "`path` is a str in the file system encoding.");
}
