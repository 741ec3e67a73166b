// zuv._zuv: the native half of the Python package. It holds the device open, moves its bytes
// straight into the caller's buffers without Python's GIL, and makes numpy's bit generator. The
// package's Python half (zuv/__init__.py) turns its plain tuples into typed records.
#include <pybind11/pybind11.h>

#include <cstring>
#include <memory>
#include <string>

#include "python/src/bit_generator.h"
#include "python/src/native_device.h"

namespace py = pybind11;
using zuv::python::bit_generator;
using zuv::python::byte_source;
using zuv::python::device_source;
using zuv::python::native_device;
using zuv::python::source_failure;

namespace {

// Raises zuv.Error (defined in zuv/_errors.py) for a library result.
[[noreturn]] void raise_result(int32_t result, const std::string& operation) {
  // The class is called with the result and the operation, so Python receives an instance built
  // from both. The error must be set before the throw, because error_already_set takes over
  // whatever error is pending when it is constructed.
  const py::object error = py::module_::import("zuv._errors").attr("Error");
  PyErr_SetObject(error.ptr(), error(result, operation).ptr());
  throw py::error_already_set();
}

// Runs with the GIL held, after on_device has returned, since raising creates Python objects.
void check(int32_t result, const char* operation) {
  if (result != ZUV_OK) raise_result(result, operation);
}

// The failure that ended a bit generator's stream, as the exception that says it.
py::object failure_exception(const source_failure& failure) {
  const py::module_ errors = py::module_::import("zuv._errors");
  // The kind picks the Python class. A library failure keeps its result number beside the message;
  // health and source failures carry the message alone.
  if (failure.what == source_failure::kind::library) return errors.attr("Error")(failure.result, failure.message);
  if (failure.what == source_failure::kind::health) return errors.attr("HealthError")(failure.message);
  return errors.attr("SourceError")(failure.message);
}

// A writable, C-contiguous view of any buffer (bytearray, memoryview, numpy array), released on
// scope exit.
class writable_view {
 public:
  explicit writable_view(const py::object& buffer) {
    // A read-only or non-contiguous buffer is refused here with Python's own exception, before the
    // device is touched. When the constructor throws, the destructor does not run, so a view that
    // was never obtained is not released.
    if (PyObject_GetBuffer(buffer.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
      throw py::error_already_set();
    }
  }
  ~writable_view() { PyBuffer_Release(&view_); }
  writable_view(const writable_view&) = delete;
  writable_view& operator=(const writable_view&) = delete;
  uint8_t* data() const { return static_cast<uint8_t*>(view_.buf); }
  // The length counts bytes, not items: a numpy array of four uint64 values gives 32.
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// A device operation: the device must be open; the call runs without the GIL under the device's lock.
template <typename Call>
int32_t on_device(native_device& device, Call call) {
  // The order of these two locals matters. The GIL goes first, so a thread waiting for the device
  // does not stop the rest of Python. On return they unwind in reverse: the device lock is
  // released before the GIL is taken back, so no thread waits here for the GIL while holding the
  // device.
  py::gil_scoped_release unlocked;
  const auto guard = device.lock();
  // Another thread may have closed the device while this one waited for the lock, so the test
  // belongs after the lock, and the context is handed out only once it passes.
  if (!device.open()) return ZUV_ERR_INVALID_ARGUMENT;
  return call(device.context());
}

std::shared_ptr<native_device> open_device(const std::string& name, int32_t interface, int32_t timeout_ms,
                                           int32_t max_read_size) {
  int32_t result = ZUV_OK;
  std::shared_ptr<native_device> device;
  {
    // The constructor calls zuv_init without the GIL. The inner block ends before check(), which
    // needs the GIL back to raise.
    py::gil_scoped_release unlocked;
    device = std::make_shared<native_device>(name, interface, timeout_ms, max_read_size, result);
  }
  // When this raises, the half-made device is destroyed on the way out; its open flag is false, so
  // close() returns without calling zuv_close.
  check(result, "zuv_init");
  return device;
}

// An early test that gives a closed device a plain ValueError. It does not take the lock, so the
// test inside on_device still decides: a device closed in between comes back as
// ZUV_ERR_INVALID_ARGUMENT.
void require_open(const native_device& device) {
  if (!device.open()) throw py::value_error("the device is closed");
}

// Bytes through a Python object's readinto(): a share, or anything that fills a buffer.
class python_source : public byte_source {
 public:
  explicit python_source(py::object source) : source_(std::move(source)) {}
  ~python_source() override {
    // The reference is dropped in the body, while the GIL is held. Left to the member's own
    // destructor it would be dropped after `locked` has gone, possibly on a thread without the
    // GIL.
    py::gil_scoped_acquire locked;
    source_ = py::object();
  }
  size_t fill(uint8_t* data, size_t size, source_failure& failed) override {
    // The module draws bytes with the GIL released, so it is taken here for the Python call and
    // given back on return.
    py::gil_scoped_acquire locked;
    try {
      // The view borrows `data` without copying, so what readinto() writes lands directly in the
      // generator's memory.
      const py::memoryview view = py::memoryview::from_memory(data, static_cast<py::ssize_t>(size));
      const py::object got = source_.attr("readinto")(view);
      // None, which Python's non-blocking streams return when they have nothing, counts as 0. For
      // a size of 4096, a count of 100 is accepted as a short fill, while 0, -1 and 4097 all end
      // in a failure.
      const auto count = got.is_none() ? 0 : got.cast<long long>();
      if (count <= 0 || static_cast<size_t>(count) > size) {
        failed = {source_failure::kind::source, 0, "the source's readinto() gave no bytes"};
        return 0;
      }
      return static_cast<size_t>(count);
    } catch (py::error_already_set& error) {
      // A Python exception is turned into text here, because fill() reports failure through
      // `failed` and a count of 0. The text is read while the GIL is still held.
      failed = {source_failure::kind::source, 0, std::string("the source failed: ") + error.what()};
      return 0;
    }
  }

 private:
  py::object source_;
};

// Python's side of a bit generator: the state, the capsule numpy takes, and what keeps its source alive.
struct python_bit_generator {
  // Members are destroyed in reverse order, so the owner must stay declared first: the state's
  // source may refer to the native_device inside it and has to go before it.
  py::object owner;  // the Device or source object
  std::unique_ptr<bit_generator> state;
  py::capsule capsule;
};

std::unique_ptr<python_bit_generator> make_bit_generator(py::object source, size_t buffer_size) {
  auto made = std::make_unique<python_bit_generator>();
  made->owner = source;
  std::unique_ptr<byte_source> bytes;
  // The device class binds its own read as _readinto, so without this branch a device would fall
  // through to the type error below.
  if (py::isinstance<native_device>(source)) {
    auto& device = source.cast<native_device&>();
    require_open(device);
    auto from_device = std::make_unique<device_source>(device);
    // The start-up test, the configuration and the first statistics now: a device that cannot be
    // judged fails here, not inside numpy.
    source_failure failed;
    {
      py::gil_scoped_release unlocked;
      const auto guard = device.lock();
      failed = from_device->prepare();
    }
    // The failure is carried out of the block above and raised here, where the device lock is
    // released and the GIL is held again.
    if (failed) {
      PyErr_SetObject(failure_exception(failed).get_type().ptr(), failure_exception(failed).ptr());
      throw py::error_already_set();
    }
    bytes = std::move(from_device);
  } else if (py::hasattr(source, "readinto")) {
    bytes = std::make_unique<python_source>(source);
  } else {
    throw py::type_error("a bit generator draws from a zuv.Device or an object with readinto()");
  }
  // Inside numpy's calls the GIL is not held: the exception is set for the thread that met the
  // failure, and the call raises it when it returns to Python.
  made->state = std::make_unique<bit_generator>(std::move(bytes), buffer_size, [](const source_failure& failure) {
    py::gil_scoped_acquire locked;
    // An exception already pending on this thread is kept, so a later failure does not replace the
    // first one.
    if (!PyErr_Occurred()) {
      const py::object exception = failure_exception(failure);
      PyErr_SetObject(exception.get_type().ptr(), exception.ptr());
    }
  });
  // numpy looks for a capsule of exactly this name and reads the bitgen pointer from it. The
  // capsule holds a bare pointer, so this object must outlive whoever uses the capsule.
  made->capsule = py::capsule(made->state->bitgen(), "BitGenerator");
  return made;
}

void raise_failure(const bit_generator& generator) {
  // The failure callback has normally set the exception on this thread already, and that one is
  // passed on. With none pending, for instance when an earlier call already raised it, the
  // exception is built again from the failure the generator keeps.
  if (PyErr_Occurred()) throw py::error_already_set();
  const py::object exception = failure_exception(generator.failure());
  PyErr_SetObject(exception.get_type().ptr(), exception.ptr());
  throw py::error_already_set();
}

py::tuple status_tuple(const zuv_status& s) {
  // Position is the only thing that identifies a value in these tuples, so a change of order or
  // length has to be made on the Python side as well.
  return py::make_tuple(s.initialized, s.startup_test_in_progress, s.voltage_low, s.voltage_high, s.voltage_undefined,
                        s.bitcount, s.repetition_count, s.adaptive_proportion, s.ready_bytes);
}

py::tuple config_tuple(const zuv_config& c) {
  // The order mirrors the indexes config_from reads, so a tuple from _get_config can be handed
  // back to _set_config unchanged.
  return py::make_tuple(c.postprocess, c.initial_level, c.startup_test, c.auto_calibration, c.repetition_count,
                        c.adaptive_proportion, c.bit_count, c.generate_on_error, c.reserved, c.n_lsbits,
                        c.hash_input_size, c.block_size, c.autocalibration_target);
}

// A value that must fit a field of `bits` bits, refused otherwise rather than cut.
template <typename T>
T field(const py::tuple& values, size_t index, const char* name, unsigned bits = sizeof(T) * 8) {
  const auto value = values[index].cast<long long>();
  // One bit gives a limit of 2, so 0 and 1 pass and 2 is refused; eight bits give 256. From 63
  // bits on the shift would overflow a long long, so -1 marks that there is no upper limit to
  // test.
  const long long limit = bits >= 63 ? -1 : (1LL << bits);
  if (value < 0 || (limit > 0 && value >= limit)) {
    throw py::value_error(std::string(name) + " does not fit its field: " + std::to_string(value));
  }
  return static_cast<T>(value);
}

zuv_config config_from(const py::tuple& v) {
  if (v.size() != 13) throw py::value_error("a configuration has 13 fields");
  zuv_config c{};
  c.postprocess = field<uint8_t>(v, 0, "postprocess");
  // The one float among the fields: it is only converted, with no range test.
  c.initial_level = v[1].cast<float>();
  // field() has already refused anything above 1, so the masks on these one-bit flags change no
  // value; `reserved` works the same way with two bits and a top value of 3.
  c.startup_test = field<uint8_t>(v, 2, "startup_test", 1) & 1u;
  c.auto_calibration = field<uint8_t>(v, 3, "auto_calibration", 1) & 1u;
  c.repetition_count = field<uint8_t>(v, 4, "repetition_count", 1) & 1u;
  c.adaptive_proportion = field<uint8_t>(v, 5, "adaptive_proportion", 1) & 1u;
  c.bit_count = field<uint8_t>(v, 6, "bit_count", 1) & 1u;
  c.generate_on_error = field<uint8_t>(v, 7, "generate_on_error", 1) & 1u;
  c.reserved = field<uint8_t>(v, 8, "reserved", 2) & 3u;
  c.n_lsbits = field<uint8_t>(v, 9, "n_lsbits");
  c.hash_input_size = field<uint8_t>(v, 10, "hash_input_size");
  c.block_size = field<uint16_t>(v, 11, "block_size");
  c.autocalibration_target = field<uint16_t>(v, 12, "autocalibration_target");
  return c;
}

// Stops at the first zero byte or at `size`, so an array filled to its last byte needs no
// terminator.
std::string text_field(const char* data, size_t size) { return std::string(data, strnlen(data, size)); }

}  // namespace

PYBIND11_MODULE(_zuv, m) {
  m.doc() = "Native half of the zuv package: the device library's operations and the bit generator.";
  m.def("version", &zuv_version, "The device library's 32-bit version number (zuv_version).");
  m.attr("ONE_SHOT_LIMIT") = zuv::python::one_shot_limit;

  py::class_<native_device, std::shared_ptr<native_device>>(m, "NativeDevice")
      .def(py::init(&open_device), py::arg("device"), py::arg("interface"), py::arg("timeout_ms"),
           py::arg("max_read_size"))
      .def("close", [](native_device& d) {
        // close() waits for the device lock, so the GIL is released first; otherwise a long read
        // on another thread would hold up all of Python.
        py::gil_scoped_release unlocked;
        d.close();
      })
      .def_property_readonly("is_open", &native_device::open)
      .def_property_readonly("name", &native_device::name)
      .def_property_readonly("interface_number", &native_device::interface)
      .def("_get_status", [](native_device& d) {
        zuv_status s{};
        // The lambda writes into the local record without the GIL; the result is checked and the
        // tuple built only after on_device has taken the GIL back. The other commands follow the
        // same pattern.
        check(on_device(d, [&](zuv_context* c) { return zuv_cmd_get_status(c, &s); }), "zuv_cmd_get_status");
        return status_tuple(s);
      })
      .def("_get_info", [](native_device& d) {
        zuv_info i{};
        check(on_device(d, [&](zuv_context* c) { return zuv_cmd_get_info(c, &i); }), "zuv_cmd_get_info");
        // The texts leave as bytes, so characters that are not valid UTF-8 raise no error here.
        return py::make_tuple(i.core_version, i.fw_version, py::bytes(text_field(i.serial, sizeof i.serial)),
                              py::bytes(text_field(i.hw_info, sizeof i.hw_info)));
      })
      .def("_get_config", [](native_device& d) {
        zuv_config c{};
        check(on_device(d, [&](zuv_context* x) { return zuv_cmd_get_config(x, &c); }), "zuv_cmd_get_config");
        return config_tuple(c);
      })
      .def("_set_config", [](native_device& d, const py::tuple& values) {
        // The whole tuple is converted before the device is called, so a bad value raises with no
        // configuration sent.
        const zuv_config c = config_from(values);
        check(on_device(d, [&](zuv_context* x) { return zuv_cmd_set_config(x, &c); }), "zuv_cmd_set_config");
      })
      .def("_get_statistics", [](native_device& d) {
        zuv_statistics s{};
        check(on_device(d, [&](zuv_context* c) { return zuv_cmd_get_statistics(c, &s); }),
              "zuv_cmd_get_statistics");
        return py::make_tuple(s.generated_bytes, s.repetition_count_failures, s.adaptive_proportion_failures,
                              s.bitcount_failures, s.speed, s.sensif_average, s.ledctrl_level);
      })
      .def("_start", [](native_device& d) {
        check(on_device(d, [](zuv_context* c) { return zuv_cmd_start(c, ZUV_START_CONTINUOUS, nullptr, 0); }),
              "zuv_cmd_start");
      })
      .def("_stop", [](native_device& d) {
        check(on_device(d, [](zuv_context* c) { return zuv_cmd_stop(c); }), "zuv_cmd_stop");
      })
      .def("_reset", [](native_device& d) {
        check(on_device(d, [](zuv_context* c) { return zuv_cmd_reset(c); }), "zuv_cmd_reset");
      })
      .def("_readinto", [](native_device& d, const py::object& buffer, bool continuous) {
        // The view is held for the whole read. While it exists a bytearray refuses to be resized,
        // so the memory stays in place although other Python threads run.
        const writable_view view(buffer);
        require_open(d);
        const int32_t r = on_device(d, [&](zuv_context*) { return d.fill(view.data(), view.size(), continuous); });
        check(r, continuous ? "zuv_read_continuous" : "zuv_cmd_start");
        // The count is the full size or there is an exception. A failure part of the way leaves
        // the pieces already read in the caller's buffer.
        return view.size();
      })
      .def("_read", [](native_device& d, py::ssize_t size, bool continuous) {
        if (size < 0) throw py::value_error("a read takes a size of 0 or more");
        require_open(d);
        // The bytes object is made first and filled in place: nothing is copied.
        py::object out = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, size));
        if (!out) throw py::error_already_set();
        // Writing into a bytes object is allowed only while no other code has seen it, which holds
        // until it is returned. If the read fails, the object is dropped and its partial contents
        // reach no one.
        auto* data = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(out.ptr()));
        const int32_t r = on_device(d, [&](zuv_context*) { return d.fill(data, static_cast<uint64_t>(size), continuous); });
        check(r, continuous ? "zuv_read_continuous" : "zuv_cmd_start");
        return out;
      })
      .def("_hash_test_init", [](native_device& d) {
        check(on_device(d, [](zuv_context* c) { return zuv_cmd_hash_test_init(c); }), "zuv_cmd_hash_test_init");
      })
      .def("_hash_test_accumulate", [](native_device& d, const py::bytes& data) {
        const std::string bytes = data;
        // Testing before the copy keeps memcpy inside the chunk's array, and a length of at most
        // 1024 also fits the 16-bit field.
        if (bytes.size() > sizeof(zuv_hash_chunk::data)) throw py::value_error("a hash chunk holds at most 1024 bytes");
        zuv_hash_chunk chunk{};
        chunk.length = static_cast<uint16_t>(bytes.size());
        std::memcpy(chunk.data, bytes.data(), bytes.size());
        check(on_device(d, [&](zuv_context* c) { return zuv_cmd_hash_test_accumulate(c, &chunk); }),
              "zuv_cmd_hash_test_accumulate");
      })
      .def("_hash_test_digest", [](native_device& d) {
        uint8_t digest[32] = {};
        check(on_device(d, [&](zuv_context* c) { return zuv_cmd_hash_test_digest(c, digest); }),
              "zuv_cmd_hash_test_digest");
        return py::bytes(reinterpret_cast<const char*>(digest), sizeof digest);
      })
      .def("_update_init", [](native_device& d, uint32_t image_size) {
        zuv_update_status s{};
        check(on_device(d, [&](zuv_context* c) { return zuv_cmd_update_init(c, image_size, &s); }),
              "zuv_cmd_update_init");
        return py::make_tuple(s.status, s.remaining);
      })
      .def("_update_chunk", [](native_device& d, const py::bytes& data) {
        const std::string bytes = data;
        // The library takes a 16-bit length: 65536 bytes would be cut to 0 by the cast below, so
        // larger chunks are refused.
        if (bytes.size() > 65535) throw py::value_error("a firmware chunk holds at most 65535 bytes");
        zuv_update_status s{};
        check(on_device(d,
                        [&](zuv_context* c) {
                          return zuv_cmd_update_chunk(c, reinterpret_cast<const uint8_t*>(bytes.data()),
                                                      static_cast<uint16_t>(bytes.size()), &s);
                        }),
              "zuv_cmd_update_chunk");
        return py::make_tuple(s.status, s.remaining);
      });

  py::class_<python_bit_generator>(m, "NativeBitGenerator")
      .def(py::init(&make_bit_generator), py::arg("source"), py::arg("buffer_size"))
      .def_readonly("capsule", &python_bit_generator::capsule)
      .def_readonly("source", &python_bit_generator::owner)
      .def_property_readonly("consumed", [](const python_bit_generator& g) { return g.state->consumed(); })
      .def_property_readonly("withheld",
                             [](python_bit_generator& g) -> uint64_t {
                               // Only a device source counts withheld bytes. For a Python source
                               // the cast gives null and the property reads 0.
                               auto* from_device = dynamic_cast<device_source*>(&g.state->source());
                               return from_device != nullptr ? from_device->withheld() : 0;
                             })
      .def("random_raw", [](python_bit_generator& g) {
        uint64_t value = 0;
        bool ok = false;
        {
          py::gil_scoped_release unlocked;
          // Eight stream bytes become the value in the machine's own byte order. A Python source
          // takes the GIL again for itself while it fills.
          ok = g.state->take(reinterpret_cast<uint8_t*>(&value), sizeof value);
        }
        if (!ok) raise_failure(*g.state);
        return value;
      })
      .def("readinto", [](python_bit_generator& g, const py::object& buffer) {
        // As in the device's _readinto, the view pins the caller's memory while the GIL is
        // released.
        const writable_view view(buffer);
        bool ok = false;
        {
          py::gil_scoped_release unlocked;
          ok = g.state->take(view.data(), view.size());
        }
        if (!ok) raise_failure(*g.state);
        return view.size();
      });
}
