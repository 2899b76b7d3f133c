// zodororov._native: what the library defines beyond one instance, the same
// tables, checks and reader that the library and the replay tool use.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>

#include "native.h"
#include "params.h"
#include "platform.h"
#include "replay_rows.h"
#include "series_reader.h"
#include "statefile.h"
#include "statefile_name.h"
#include "zodororov.h"

namespace py = pybind11;

namespace {

// A stream over bytes that stay where they are.
class BytesBuffer : public std::streambuf {
 public:
  BytesBuffer(char* data, size_t size) { setg(data, data, data + size); }
};

// Reads series text as zodororov-replay reads its input, and says what the
// tool says: (times int64, values float64, the header's fields or None, the
// tool's warning on time stamps that repeat or go back or None, the refusal
// of a host that needs rising time stamps or None). ValueError with the
// reader's reason ("line 7: ...") for what it refuses.
py::tuple ReadSeries(const py::bytes& data, const std::string& time_column,
                     const std::string& value_column) {
  series::ReadOptions options;
  options.time_column = time_column;
  options.value_column = value_column;
  char* text = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.ptr(), &text, &size) != 0) throw py::error_already_set();
  series::Series read;
  std::string error;
  bool ok = false;
  {
    py::gil_scoped_release unlocked;
    BytesBuffer buffer(text, static_cast<size_t>(size));
    std::istream in(&buffer);
    ok = series::ReadSeries(in, options, &read, &error);
  }
  if (!ok) throw py::value_error(error);
  const auto n = static_cast<py::ssize_t>(read.samples.size());
  py::array_t<int64_t> times(n);
  py::array_t<double> values(n);
  int64_t* t = times.mutable_data();
  double* v = values.mutable_data();
  for (const series::Sample& sample : read.samples) {
    *t++ = sample.time;
    *v++ = sample.value;
  }
  const auto text_or_none = [](const std::string& s) {
    return s.empty() ? py::object(py::none()) : py::object(py::str(s));
  };
  return py::make_tuple(std::move(times), std::move(values),
                        read.has_header ? py::object(py::cast(read.header)) : py::none(),
                        text_or_none(series::TimeOrderWarning(read)),
                        text_or_none(series::TimeOrderRefusal(read)));
}

// The sizes that name a state file, clamped as Init clamps them.
TSizes StateSizes(int32_t h, int32_t n, int32_t l) {
  TSizes sizes = TSizes::Clamped(TSizes{h, n, l, ZODOROROV_MIN_FILTER_WINDOW});
  sizes.PatternCount = int32_t{1} << (sizes.PatternLength - 1);
  return sizes;
}

// The header's codes, modes, limits and sentinels by name without their
// ZODOROROV_ prefix, and the output types by theirs.
py::dict HeaderConstants() {
  py::dict d;
// Unary + makes an enumerator an int (a double stays one).
#define ZODOROROV_CONSTANT(name) d[#name] = +ZODOROROV_##name;
  ZODOROROV_CONSTANT(NOT_READY)
  ZODOROROV_CONSTANT(NO_PARAMS)
  ZODOROROV_CONSTANT(FILE_OK)
  ZODOROROV_CONSTANT(FILE_NOT_READY)
  ZODOROROV_CONSTANT(FILE_NOT_PERSISTENT)
  ZODOROROV_CONSTANT(FILE_LOAD_FAILED)
  ZODOROROV_CONSTANT(FILE_SAVE_FAILED)
  ZODOROROV_CONSTANT(MODE_LOAD)
  ZODOROROV_CONSTANT(MODE_SAVE)
  ZODOROROV_CONSTANT(OUTPUT_COUNT)
  ZODOROROV_CONSTANT(MAX_HORIZONS)
  ZODOROROV_CONSTANT(MIN_LEVELS)
  ZODOROROV_CONSTANT(MAX_LEVELS)
  ZODOROROV_CONSTANT(MIN_PATTERN_LENGTH)
  ZODOROROV_CONSTANT(MAX_PATTERN_LENGTH)
  ZODOROROV_CONSTANT(MIN_FILTER_WINDOW)
  ZODOROROV_CONSTANT(MAX_FILTER_WINDOW)
  ZODOROROV_CONSTANT(MAX_HITS)
  ZODOROROV_CONSTANT(EPSILON)
  ZODOROROV_CONSTANT(NORM_SUM)
  ZODOROROV_CONSTANT(NORM_EUCLIDEAN)
  ZODOROROV_CONSTANT(OUT_NO_PARAMS)
  ZODOROROV_CONSTANT(OUT_TYPE_LOW)
  ZODOROROV_CONSTANT(OUT_TYPE_HIGH)
  ZODOROROV_CONSTANT(OUT_INDEX_LOW)
  ZODOROROV_CONSTANT(OUT_INDEX_HIGH)
#undef ZODOROROV_CONSTANT
#define ZODOROROV_OUTPUT_CONSTANT(name, meaning) d[#name] = static_cast<int>(ZODOROROV_##name);
  ZODOROROV_OUTPUTS(ZODOROROV_OUTPUT_CONSTANT)
#undef ZODOROROV_OUTPUT_CONSTANT
  return d;
}

// The follow engine (follow_engine.h) over a NativeModel: the protocol of
// zodororov-replay --follow, once, for zodororov.follow. Its notes are kept
// for the package to warn with; each call holds the model as in a call.

}  // namespace

namespace native {

py::dict OutcomeDict(const TStateOutcome& o) {
  py::dict d;
  d["kind"] = o.KindName();
  d["ok"] = o.Ok();
  d["code"] = o.Code();
  d["path"] = o.path;
  d["kept"] = o.kept.empty() ? py::object(py::none()) : py::object(py::str(o.kept));
  d["message"] = o.Text();
  d["reason"] = o.failure ? py::object(py::str(o.ReasonText())) : py::object(py::none());
  d["errno"] = o.failure.why == platform::Why::kSystem ? py::object(py::int_(o.failure.code))
                                                       : py::object(py::none());
  return d;
}

void DefineLibrary(py::module_& m) {
  // The tuning parameters: (name, is_real, default, lowest, highest) each.
  py::list parameters;
  for (const TParamSpec& spec : params::kSpecs) {
    if (spec.IsReal) {
      parameters.append(py::make_tuple(spec.Name, true, spec.Default, spec.Lowest, spec.Highest));
    } else {
      parameters.append(py::make_tuple(spec.Name, false, static_cast<int32_t>(spec.Default),
                                       static_cast<int32_t>(spec.Lowest),
                                       static_cast<int32_t>(spec.Highest)));
    }
  }
  m.attr("PARAMETERS") = py::tuple(parameters);
  // The sizes of Init: (name, default, lowest, highest) each.
  py::list sizes;
  for (const TSizeSpec& spec : params::kSizeSpecs)
    sizes.append(py::make_tuple(spec.Name, spec.Default, spec.Lowest, spec.Highest));
  m.attr("SIZES") = py::tuple(sizes);
  // The output types: (name, meaning) each, in type order.
  py::list outputs;
  for (size_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type)
    outputs.append(py::make_tuple(params::OutputName(type), params::kOutputSpecs[type].Meaning));
  m.attr("OUTPUTS") = py::tuple(outputs);
  m.attr("CONSTANTS") = HeaderConstants();
  // The checks a model with a state directory passes: the directory (made
  // when missing) can hold files, and the state file there could be
  // replaced. Each returns None, or the outcome that refuses.
  m.def("check_state_dir", [](const std::string& dir) -> py::object {
    const TStateOutcome o = PrepareStateDirectory(dir);
    return o.Ok() ? py::object(py::none()) : py::object(OutcomeDict(o));
  });
  m.def("check_state_replace", [](const std::string& path) -> py::object {
    const TStateOutcome o = CheckStateFileReplace(path);
    return o.Ok() ? py::object(py::none()) : py::object(OutcomeDict(o));
  });
  m.def("read_series", &ReadSeries, py::arg("data"), py::arg("time_column"),
        py::arg("value_column"));
  // The time and value columns of "T,V" ("": the defaults).
  m.def("parse_columns", [](const std::string& text) {
    series::ReadOptions read;
    if (!series::ParseColumns(text, &read))
      throw py::value_error("columns must be given as T,V, got '" + text + "'");
    return py::make_tuple(read.time_column, read.value_column);
  });
  // Times stamped anew as zodororov-replay's --restamp and --time-offset
  // stamp them: a new int64 array, or ValueError naming the first sample
  // that would leave 32 bits.
  m.def("restamp", [](const py::array_t<int64_t, py::array::c_style | py::array::forcecast>& times,
                      int32_t restamp, int32_t offset) {
    py::array_t<int64_t> out(times.size());
    std::copy(times.data(), times.data() + times.size(), out.mutable_data());
    std::string why;
    if (!series::Restamp(restamp, offset, out.mutable_data(), static_cast<size_t>(out.size()),
                         &why))
      throw py::value_error(why);
    return out;
  });
  m.def("parse_time", [](const std::string& text) {
    int32_t seconds = 0;
    std::string why;
    if (!series::ParseTime32(text, &seconds, &why))
      throw py::value_error("time '" + text + "': " + why);
    return seconds;
  });
  // The columns of zodororov-replay's CSV for this many horizons (clamped as
  // Init clamps them).
  m.def("column_names", [](int32_t h) {
    std::string header = replay_rows::Header(params::ClampSize(h, params::kHorizonCount));
    header.pop_back();  // its line end
    py::list names;
    for (size_t start = 0, comma = 0; comma != std::string::npos; start = comma + 1) {
      comma = header.find(',', start);
      names.append(header.substr(start, comma - start));
    }
    return names;
  });
  // The path of the state file of these sizes (clamped as Init clamps them)
  // in dir, and its name alone, as the library names them.
  m.def("state_file_path", [](const std::string& dir, int32_t h, int32_t n, int32_t l) {
    return platform::NativePath(StateFilePath(dir, StateSizes(h, n, l)));
  });
  m.def("state_file_name", [](int32_t h, int32_t n, int32_t l) {
    const TSizes sizes = StateSizes(h, n, l);
    return StateFileName(sizes.HorizonCount, sizes.LevelCount, sizes.PatternLength,
                         sizes.PatternCount);
  });
}

}  // namespace native
