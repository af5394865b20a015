// zurozuv._core: the extension module under the zurozuv package, a thin layer
// over the C interface. The package's Python code picks the entry point from
// the kind of source and turns failures into its exception classes; this file
// makes the calls, with the interpreter lock released for all of each call
// but the moments the caller's progress function runs.
//
// The C status procedure has no user pointer. It is called on the calling
// thread only, so the state of a call is found through a thread-local pointer
// that each call sets and restores: a progress function may itself decode,
// and calls on other threads never see each other's state.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "cli.h"
#include "zurozuv.h"

namespace py = pybind11;

namespace {

PyObject* libraryError = nullptr;  // zurozuv._core.LibraryError(code, message)

struct CallState {
    PyObject* progress = nullptr;  // borrowed; None or a callable
    bool checkSignals = false;     // on the main thread: Ctrl-C stops a long call
    std::chrono::steady_clock::time_point lastSignalCheck = std::chrono::steady_clock::now();
    bool crop = false;
    bool abortAtHeader = false;    // the header probe of info()
    bool reachedHeader = false;
    bool abortedByCaller = false;  // the progress function answered true
    bool haveError = false;
    uint16_t errorCode = 0;
    std::string message;
    // The exception the progress function raised, raised again once the C
    // call has returned.
    PyObject* excType = nullptr;
    PyObject* excValue = nullptr;
    PyObject* excTrace = nullptr;
    CallState* outer = nullptr;
};

thread_local CallState* current = nullptr;

const char* phaseName(const CallState& s, uint16_t phase) {
    switch (phase) {
        case ZPHASE_DECODE:
            return s.crop ? "crop" : "decode";
        case ZPHASE_PALETTE:
            return "palette";
        case ZPHASE_SCANS:
            return "scans";
        case ZPHASE_MAPPING:
            return "mapping";
        default:
            return "working";
    }
}

// Runs with the interpreter lock released; takes it only to call Python.
uint16_t onProgress(CallState& s, uint16_t phase, uint32_t percent) {
    if (s.excType != nullptr) return 1;
    bool wantCall = s.progress != nullptr && s.progress != Py_None;
    bool checkSignals = false;
    if (s.checkSignals) {
        // Taking the lock can wait for another thread's Python code, so
        // without a progress function of the caller's it is taken for the
        // signals only every tenth of a second.
        auto now = std::chrono::steady_clock::now();
        checkSignals = wantCall || now - s.lastSignalCheck >= std::chrono::milliseconds(100);
        if (checkSignals) s.lastSignalCheck = now;
    }
    if (!wantCall && !checkSignals) return 0;
    PyGILState_STATE gil = PyGILState_Ensure();
    uint16_t answer = 0;
    if (checkSignals && PyErr_CheckSignals() != 0) {
        PyErr_Fetch(&s.excType, &s.excValue, &s.excTrace);
        answer = 1;
    } else if (wantCall) {
        PyObject* result = PyObject_CallFunction(s.progress, "sI", phaseName(s, phase), static_cast<unsigned>(percent));
        if (result == nullptr) {
            PyErr_Fetch(&s.excType, &s.excValue, &s.excTrace);
            answer = 1;
        } else {
            int truth = PyObject_IsTrue(result);
            Py_DECREF(result);
            if (truth < 0) {
                PyErr_Fetch(&s.excType, &s.excValue, &s.excTrace);
                answer = 1;
            } else if (truth > 0) {
                s.abortedByCaller = true;
                answer = 1;
            }
        }
    }
    PyGILState_Release(gil);
    return answer;
}

extern "C" uint16_t statusProcedure(uint16_t kind, uint16_t code, uintptr_t value) {
    CallState* s = current;
    if (s == nullptr) return 0;
    const auto low = static_cast<uint16_t>(code & 0xFF);
    switch (kind) {
        case ZSTATUS_HEADER:
            s->reachedHeader = true;
            return s->abortAtHeader ? 1 : 0;
        case ZSTATUS_PROGRESS:
            return onProgress(*s, low, static_cast<uint32_t>(value));
        case ZSTATUS_ERROR:
            // The abort the probe asked for is no failure; the first real
            // failure is the one the caller hears about.
            if (s->abortAtHeader && s->reachedHeader && low == ZERR_ABORTED) return 0;
            if (s->haveError) return 0;
            s->haveError = true;
            s->errorCode = low;
            s->message = value != 0 ? reinterpret_cast<const char*>(value) : "";
            while (!s->message.empty() && (s->message.back() == '\n' || s->message.back() == '\r'))
                s->message.pop_back();
            return 0;
        default:
            return 0;
    }
}

// Sets the thread's call state for one C call and puts the outer one back.
struct CallScope {
    CallState& state;
    explicit CallScope(CallState& s) : state(s) {
        s.outer = current;
        current = &s;
    }
    ~CallScope() { current = state.outer; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// Raises what a failed call leaves: the progress function's own exception,
// or LibraryError(code, message) with the fallback text where the library
// gave none. Needs the interpreter lock.
[[noreturn]] void raiseFailure(CallState& s, const char* fallback) {
    if (s.excType != nullptr) {
        PyErr_Restore(s.excType, s.excValue, s.excTrace);
        s.excType = s.excValue = s.excTrace = nullptr;
        throw py::error_already_set();
    }
    py::tuple args = py::make_tuple(s.haveError ? s.errorCode : 0, s.haveError ? s.message : std::string(fallback),
                                    s.abortedByCaller);
    PyErr_SetObject(libraryError, args.ptr());
    throw py::error_already_set();
}

// The caller's bytes in a global block of their own, as the memory entry
// points take them. The copy runs with the interpreter lock released: the
// buffer view keeps its exporter from resizing or freeing the bytes.
struct InputBlock {
    ZHANDLE handle = 0;
    uint32_t size = 0;
    InputBlock() = default;
    InputBlock(const InputBlock&) = delete;
    InputBlock& operator=(const InputBlock&) = delete;
    ~InputBlock() {
        if (handle != 0) GlobalFree(handle);
    }
};

void fillBlock(InputBlock& block, const py::buffer_info& view) {
    const auto bytes = static_cast<uint64_t>(view.size) * static_cast<uint64_t>(view.itemsize);
    if (bytes > 0xFFFFFFFFull) throw py::value_error("an image in memory must be smaller than 4 GiB");
    block.size = static_cast<uint32_t>(bytes);
    bool ok = false;
    {
        py::gil_scoped_release unlocked;
        // A block of at least one byte: an empty input then fails in the
        // library, as an empty file does.
        block.handle = GlobalAlloc(ZGMEM_MOVEABLE, block.size > 0 ? block.size : 1);
        if (block.handle != 0) {
            void* to = GlobalLock(block.handle);
            if (to != nullptr) {
                if (block.size > 0) std::memcpy(to, view.ptr, block.size);
                GlobalUnlock(block.handle);
                ok = true;
            }
        }
    }
    if (!ok) throw std::bad_alloc();
}

// Moves the bytes of a returned block into a bytes object and frees the
// block: the object outlives nothing of the library's, and a program that
// keeps many images holds none of the library's limited block handles.
py::bytes takeBlock(ZHANDLE handle, uint32_t size) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) {
        GlobalFree(handle);
        throw py::error_already_set();
    }
    {
        py::gil_scoped_release unlocked;
        const void* from = GlobalLock(handle);
        if (from != nullptr) {
            std::memcpy(PyBytes_AS_STRING(bytes), from, size);
            GlobalUnlock(handle);
        }
        GlobalFree(handle);
    }
    return py::reinterpret_steal<py::bytes>(bytes);
}

py::bytes decodeBitmap(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t flags,
                       py::object& progress, bool checkSignals) {
    CallState state;
    state.progress = progress.ptr();
    state.checkSignals = checkSignals;
    ZHANDLE result = 0;
    {
        CallScope scope(state);
        py::gil_scoped_release unlocked;
        result = ZAT_DECODEEX(fileName, hMem, memSize, options, flags, 0, statusProcedure);
    }
    if (result == 0) raiseFailure(state, "can't decode");
    if (state.excType != nullptr) {
        // Cannot happen (an exception aborts the call), but never lose one.
        GlobalFree(result);
        raiseFailure(state, "");
    }
    return takeBlock(result, GlobalSize(result));
}

py::bytes decodeFile(const std::string& path, uint16_t options, py::object progress, bool checkSignals, uint32_t flags) {
    return decodeBitmap(path.c_str(), 0, 0, options, flags, progress, checkSignals);
}

py::bytes decodeMemory(const py::buffer& data, uint16_t options, py::object progress, bool checkSignals,
                       uint32_t flags) {
    InputBlock block;
    fillBlock(block, data.request());
    return decodeBitmap(nullptr, block.handle, block.size, options, flags, progress, checkSignals);
}

// Width, height and sampling mode. The info entry points give no reason for
// a failure; a decode that stops at the header call gives the message the
// library reports on the way there.
py::tuple infoOf(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t flags) {
    uint16_t width = 0, height = 0, mode = 0;
    int16_t r = 0;
    {
        py::gil_scoped_release unlocked;
        r = ZAT_INFOEX(fileName, hMem, memSize, flags, &width, &height, &mode);
    }
    if (r == 0) return py::make_tuple(width, height, mode);
    CallState state;
    state.abortAtHeader = true;
    {
        CallScope scope(state);
        py::gil_scoped_release unlocked;
        ZHANDLE h = ZAT_DECODEEX(fileName, hMem, memSize, 0, flags, 0, statusProcedure);
        if (h != 0) GlobalFree(h);  // a stream whose frame never gave a header call
    }
    raiseFailure(state, "can't read the image header");
}

py::tuple infoFile(const std::string& path, uint32_t flags) { return infoOf(path.c_str(), 0, 0, flags); }

py::tuple infoMemory(const py::buffer& data, uint32_t flags) {
    InputBlock block;
    fillBlock(block, data.request());
    return infoOf(nullptr, block.handle, block.size, flags);
}

// A crop into memory (outPath None: the bytes) or into a file (None).
py::object cropImage(const char* fileName, ZHANDLE hMem, uint32_t memSize, const py::tuple& margins,
                     const std::optional<std::string>& outPath, py::object& progress, bool checkSignals) {
    if (margins.size() != 4) throw py::value_error("four margins are needed");
    uint16_t rect[4];
    for (size_t i = 0; i < 4; ++i) {
        long m = margins[i].cast<long>();
        if (m < 0 || m > 0xFFFF) throw py::value_error("a margin must be 0 to 65535 blocks");
        rect[i] = static_cast<uint16_t>(m);
    }
    CallState state;
    state.progress = progress.ptr();
    state.checkSignals = checkSignals;
    state.crop = true;
    ZHANDLE result = 0;
    uint32_t outSize = 0;
    {
        CallScope scope(state);
        py::gil_scoped_release unlocked;
        result = ZAT_CROPEX(fileName, hMem, memSize, 0, rect, outPath ? outPath->c_str() : nullptr, &outSize,
                            statusProcedure);
    }
    if (result == 0) raiseFailure(state, "can't crop");
    if (outPath) return py::none();
    return takeBlock(result, outSize);
}

py::object cropFile(const std::string& path, const py::tuple& margins, const std::optional<std::string>& outPath,
                    py::object progress, bool checkSignals) {
    return cropImage(path.c_str(), 0, 0, margins, outPath, progress, checkSignals);
}

py::object cropMemory(const py::buffer& data, const py::tuple& margins, const std::optional<std::string>& outPath,
                      py::object progress, bool checkSignals) {
    InputBlock block;
    fillBlock(block, data.request());
    return cropImage(nullptr, block.handle, block.size, margins, outPath, progress, checkSignals);
}

std::string formatHintOf(const py::bytes& head, const std::string& path, uint16_t code, bool baselineOnly) {
    char* data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(head.ptr(), &data, &length) != 0) throw py::error_already_set();
    std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
    return formatHint(readJpegHeaders(span), path, code, baselineOnly ? "baseline_only=True" : nullptr);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The C interface of zurozuv; use the zurozuv package, not this module.";
    libraryError = PyErr_NewException("zurozuv._core.LibraryError", PyExc_Exception, nullptr);
    if (libraryError == nullptr) throw py::error_already_set();
    m.add_object("LibraryError", py::handle(libraryError));

    m.def("decode_file", &decodeFile, py::arg("path"), py::arg("options"), py::arg("progress"),
          py::arg("check_signals"), py::arg("flags") = ZFLAG_PROGRESSIVE);
    m.def("decode_memory", &decodeMemory, py::arg("data"), py::arg("options"), py::arg("progress"),
          py::arg("check_signals"), py::arg("flags") = ZFLAG_PROGRESSIVE);
    m.def("info_file", &infoFile, py::arg("path"), py::arg("flags") = ZFLAG_PROGRESSIVE);
    m.def("info_memory", &infoMemory, py::arg("data"), py::arg("flags") = ZFLAG_PROGRESSIVE);
    m.def("crop_file", &cropFile, py::arg("path"), py::arg("margins"), py::arg("out_path"), py::arg("progress"),
          py::arg("check_signals"));
    m.def("crop_memory", &cropMemory, py::arg("data"), py::arg("margins"), py::arg("out_path"), py::arg("progress"),
          py::arg("check_signals"));
    m.def("set_limit", [](uint16_t which, uint32_t value) { return ZAT_SETLIMIT(which, value); }, py::arg("which"),
          py::arg("value"));
    m.def("format_hint", &formatHintOf, py::arg("head"), py::arg("path"), py::arg("code"),
          py::arg("baseline_only"));
    m.def("version", [] { return ZAT_VERSION(); });

    m.attr("OPT_AUTO_SIZE") = ZOPT_AUTO_SIZE;
    m.attr("OPT_HALF") = ZOPT_HALF;
    m.attr("OPT_QUARTER") = ZOPT_QUARTER;
    m.attr("OPT_EIGHTH") = ZOPT_EIGHTH;
    m.attr("OPT_LUMA_ONLY") = ZOPT_LUMA_ONLY;
    m.attr("FLAG_PROGRESSIVE") = ZFLAG_PROGRESSIVE;
    m.attr("LIMIT_MEMORY_MB") = ZLIMIT_MEMORY_MB;
    m.attr("LIMIT_THREADS") = ZLIMIT_THREADS;
}
