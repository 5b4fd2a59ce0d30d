#pragma once

// Engine and file texts on their way to Python. Names, paths and messages are
// bytes that usually hold UTF-8, but a caller may pass any bytes (a bytes
// path or name) and a file may hold them (a collider name in a snapshot, the
// bytes a JSON parse error quotes). Every such text becomes a str: valid
// UTF-8 decodes as usual, and each byte that is not part of a valid sequence
// is written as \xNN, as Python's "backslashreplace" error handler writes it.
// The conversion never fails and drops no byte.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <utility>

namespace Velor::Bindings {

namespace py = pybind11;

// `size` bytes at `data` as valid UTF-8: every byte outside a well-formed
// sequence replaced by the four characters \xNN (lower-case hex digits).
std::string escapeInvalidUtf8(const char* data, std::size_t size);

// A getter's result that is an engine text: converted to str by the rule
// above (signature text "str", like a plain string result).
struct Text {
    std::string value;
};

// Translates the exceptions of the engine and the file layer to the Python
// exceptions of the binding layer's own table (RuntimeError, ValueError,
// IndexError, OverflowError), with their texts converted by the rule above.
// Registered for this module only, ahead of the binding layer's translator,
// which keeps everything else (Python errors, the binding layer's own
// exceptions, memory exhaustion).
void registerExceptionTranslator();

// A getter of a record's text field, for a read-only property.
template <class Record>
auto textOf(std::string Record::*field) {
    return [field](const Record& record) { return Text{record.*field}; };
}

} // namespace Velor::Bindings

namespace pybind11::detail {

template <>
struct type_caster<Velor::Bindings::Text> {
    PYBIND11_TYPE_CASTER(Velor::Bindings::Text, const_name("str"));

    // Results only: no parameter takes this type.
    bool load(handle, bool) { return false; }

    static handle cast(const Velor::Bindings::Text& text, return_value_policy, handle) {
        const std::string valid = Velor::Bindings::escapeInvalidUtf8(text.value.data(), text.value.size());
        PyObject* str = PyUnicode_DecodeUTF8(valid.data(), static_cast<Py_ssize_t>(valid.size()), nullptr);
        if (!str) throw error_already_set();
        return str;
    }
};

} // namespace pybind11::detail
