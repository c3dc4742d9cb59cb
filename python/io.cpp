// The _quillet_io extension module: image files read as 8-bit luminance by the decoders, limits
// and reduction of Template.from_file, the format taken from the file's first bytes whatever
// its name, and failures raised as Python's own kinds: OSError subclasses for the operating
// system, ValueError for data that is no image or too large.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <system_error>

#include "core/image/io.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/without_gil.hpp"

namespace py = pybind11;

namespace {

using namespace quillet;
using namespace quillet::python;

// Owned by the module, which outlives every call that can raise it.
PyObject* g_unknown_format = nullptr;

// OSError(errno, strerror, filename) is the subclass the number calls for (FileNotFoundError,
// PermissionError, IsADirectoryError, ...), as Python's own open() raises it.
[[noreturn]] void raise_load_error(const QuilletError& error, const py::object& filename) {
    if (!error.is<err::ImageIo>()) raise_python(PyExc_RuntimeError, error.message());
    const auto& io = error.as<err::ImageIo>();
    using Cause = err::ImageIo::Cause;
    if (io.cause == Cause::Os) {
        const py::object exception =
            py::handle(PyExc_OSError)(io.os_error, std::generic_category().message(io.os_error), filename);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
        throw py::error_already_set();
    }
    const std::string text = "cannot read " + py::repr(filename).cast<std::string>() + ": " + io.reason;
    raise_python(io.cause == Cause::UnknownFormat ? g_unknown_format : PyExc_ValueError, text);
}

py::array_t<std::uint8_t> load_gray(const py::object& path) {
    const FilePath file = file_path_argument(path, "path");
    auto image = without_gil([&] { return load_gray_image(file.bytes, FormatBy::Content); });
    if (!image) raise_load_error(image.error(), file.name);
    py::array_t<std::uint8_t> out({image->height(), image->width()});
    std::memcpy(out.mutable_data(), image->data().data(), image->data().size());
    return out;
}

}  // namespace

PYBIND11_MODULE(_quillet_io, m) {
    m.doc() = "Image files for quillet: PNG and JPEG read as 8-bit luminance.";
    g_unknown_format = PyErr_NewExceptionWithDoc("_quillet_io.UnknownFormatError",
                                                 "The file's first bytes are neither PNG's nor JPEG's.", PyExc_ValueError,
                                                 nullptr);
    if (g_unknown_format == nullptr) throw py::error_already_set();
    m.add_object("UnknownFormatError", py::handle(g_unknown_format));
    m.attr("MAX_PIXELS") = kMaxLoadPixels;
    m.def("load_gray", &load_gray, py::arg("path"),
          "load_gray(path)\n--\n\n"
          "Read a PNG or JPEG file, told apart by its first bytes, as a 2-D uint8 array of luminance.\n"
          "Colour is reduced with BT.601 weights and alpha is dropped, as for Template.from_file; a 16-bit\n"
          "file keeps the top eight bits its brightest pixel uses. `path` is a str, bytes or os.PathLike.\n"
          "Raises OSError (FileNotFoundError, PermissionError, ...) with errno, strerror and filename\n"
          "when the file cannot be read, UnknownFormatError (a ValueError) for other formats, and\n"
          "ValueError for corrupt files and images of more than MAX_PIXELS pixels.");
}
