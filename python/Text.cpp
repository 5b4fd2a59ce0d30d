#include "python/Text.h"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace Velor::Bindings {

namespace {

bool inRange(const unsigned char* p, std::size_t left, std::size_t i, unsigned char lo, unsigned char hi) {
    return i < left && p[i] >= lo && p[i] <= hi;
}

// Length of the well-formed UTF-8 sequence that starts at p (the table of
// well-formed byte sequences of the Unicode standard: no overlong forms, no
// surrogates, nothing beyond U+10FFFF), or 0 when none starts there.
std::size_t sequenceLength(const unsigned char* p, std::size_t left) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return inRange(p, left, 1, 0x80, 0xBF) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned char lo = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = lead == 0xED ? 0x9F : 0xBF;
        return inRange(p, left, 1, lo, hi) && inRange(p, left, 2, 0x80, 0xBF) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned char lo = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = lead == 0xF4 ? 0x8F : 0xBF;
        return inRange(p, left, 1, lo, hi) && inRange(p, left, 2, 0x80, 0xBF) && inRange(p, left, 3, 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

// Sets a Python exception of `type` with the text of `what`. A Python error
// that is already pending becomes its cause, as in the binding layer's own
// translation.
void raise(PyObject* type, const char* what) {
    const std::string text = escapeInvalidUtf8(what, std::strlen(what));
    if (PyErr_Occurred()) {
        py::raise_from(type, text.c_str());
    } else {
        py::set_error(type, text.c_str());
    }
}

// The binding layer's table of standard exceptions, with texts that cannot
// fail to decode. Whatever is not caught here, or is rethrown, goes on to the
// binding layer's own translator: Python errors and the binding layer's
// exceptions (which carry their own Python type), memory exhaustion, nested
// exceptions (which carry a cause to translate first) and anything that is
// not a standard exception.
void translate(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        if (dynamic_cast<const std::nested_exception*>(&e)) throw;
        PyObject* type = PyExc_RuntimeError;
        if (dynamic_cast<const std::domain_error*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
            dynamic_cast<const std::length_error*>(&e) || dynamic_cast<const std::range_error*>(&e)) {
            type = PyExc_ValueError;
        } else if (dynamic_cast<const std::out_of_range*>(&e)) {
            type = PyExc_IndexError;
        } else if (dynamic_cast<const std::overflow_error*>(&e)) {
            type = PyExc_OverflowError;
        }
        raise(type, e.what());
    }
}

} // namespace

std::string escapeInvalidUtf8(const char* data, std::size_t size) {
    static const char kHex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::string valid;
    valid.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        const std::size_t n = sequenceLength(bytes + i, size - i);
        if (n > 0) {
            valid.append(data + i, n);
            i += n;
        } else {
            // Bytes after an invalid one are judged afresh: a continuation
            // byte can never start a sequence, so this escapes exactly the
            // bytes that Python's decoder reports.
            const unsigned char b = bytes[i++];
            valid += "\\x";
            valid += kHex[b >> 4];
            valid += kHex[b & 0x0F];
        }
    }
    return valid;
}

void registerExceptionTranslator() { py::register_local_exception_translator(&translate); }

} // namespace Velor::Bindings
