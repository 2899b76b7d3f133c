// zodororov._native: one model instance for Python, with the semantics of the
// six C exports (each call in the library's floating-point environment) and
// a batch update that runs the whole series in one loop without the GIL; the
// library's tables and free functions are in native_library.cpp, the
// follower in native_follow.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "QAV.h"
#include "model_host.h"
#include "native.h"
#include "params.h"
#include "platform.h"
#include "scoring_module.h"
#include "series_reader.h"
#include "zodororov.h"

namespace py = pybind11;

namespace native {

class NativeModel {
 public:
  NativeModel(double value_unit, int32_t horizon_count, int32_t level_count, int32_t pattern_length,
              int32_t reset_on_load, int32_t filter_window, int32_t persist,
              const std::string& state_dir) {
    // The load of a large state file takes a while: other threads may run.
    py::gil_scoped_release unlocked;
    platform::FpEnvGuard fp_env;
    const TSizes sizes{horizon_count, level_count, pattern_length, filter_window};
    model_ = std::make_unique<TQAV>(value_unit, sizes, reset_on_load, persist, state_dir);
    horizons_ = model_->Sizes().HorizonCount;
  }

  // One value per entry of the table, in its order (PARAMETERS), each
  // converted to its parameter's type as an argument would be.
  int32_t SetParams(const py::sequence& values) {
    Busy busy(this);
    if (values.size() != params::kCount) {
      throw py::type_error("set_params takes " + std::to_string(params::kCount) +
                           " values, one per entry of PARAMETERS");
    }
    TParams p;
    params::ForEachParam(p, [&](size_t i, auto& field) {
      try {
        field = values[i].cast<std::decay_t<decltype(field)>>();
      } catch (const py::cast_error&) {
        throw py::type_error(std::string("set_params: bad value for ") + params::kSpecs[i].Name);
      }
    });
    platform::FpEnvGuard fp_env;
    return model_->SetParams(p);
  }

  // The eleven parameters as SetParams clamped them, in SetQAV's order.
  py::tuple Params() {
    Busy busy(this);
    const TParams& p = model_->Params();
    py::list values;
#define ZODOROROV_PARAM_VALUE(name, type, dflt, lowest, highest, meaning) values.append(p.name);
    ZODOROROV_PARAMETERS(ZODOROROV_PARAM_VALUE)
#undef ZODOROROV_PARAM_VALUE
    return py::tuple(values);
  }

  // The sizes as the constructor clamped them.
  py::dict Sizes() {
    Busy busy(this);
    const TSizes& s = model_->Sizes();
    py::dict d;
    d["value_unit"] = model_->ValueUnit();
    d["horizon_count"] = s.HorizonCount;
    d["level_count"] = s.LevelCount;
    d["pattern_length"] = s.PatternLength;
    d["filter_window"] = s.FilterWindow;
    d["pattern_count"] = s.PatternCount;
    return d;
  }

  // Everything the update step carries from one sample to the next, exactly:
  // the learned arrays (more than the state file holds, and to the bit) and
  // the median filter's window.
  py::dict State() {
    Busy busy(this);
    py::dict d;
    const TLearned& learned = host::LearnedOf(*model_);
    d["last_time"] = learned.LastTime;
    VisitLearned(learned, host::ScratchOf(*model_),
                 [&](const char* name, const auto& v) { d[name] = CopyOut(v); });
    const TMedFilter& filter = host::FilterOf(*model_);
    d["filter_count"] = filter.SampleCount;
    d["filter_samples"] = CopyOut(filter.Samples);
    return d;
  }

  // Puts back what State() gave for a model of the same sizes; every array
  // is checked for its dtype and length before anything changes.
  void Restore(const py::dict& d) {
    Busy busy(this);
    VisitLearned(host::LearnedOf(*model_), host::ScratchOf(*model_),
                 [&](const char* name, const auto& v) { CheckIn(d, name, v); });
    const TMedFilter& filter = host::FilterOf(*model_);
    CheckIn(d, "filter_samples", filter.Samples);
    const auto count = d["filter_count"].cast<int64_t>();
    if (count < 0 || count > filter.WindowSize) throw py::value_error("state: bad filter_count");
    const auto last_time = d["last_time"].cast<int64_t>();
    const host::WritableState state = host::RewriteState(*model_);
    state.learned.LastTime = last_time;
    VisitLearned(state.learned, state.scratch,
                 [&](const char* name, auto& v) { CopyIn(d, name, v); });
    CopyIn(d, "filter_samples", state.filter.Samples);
    state.filter.SampleCount = static_cast<int32_t>(count);
  }

  int32_t Update(int32_t time, double value, bool use_filter) {
    Busy busy(this);
    platform::FpEnvGuard fp_env;
    return model_->ProcessSample(use_filter, time, value);
  }

  // A stored double or a constant, read as GetOutputs reads it: no
  // environment to set.
  double Output(int32_t type, int32_t index) {
    Busy busy(this);
    return model_->GetOutput(type, index);
  }

  int32_t DataFileOp(int32_t mode, int32_t reset) {
    Busy busy(this);
    py::gil_scoped_release unlocked;
    // The export's own call: a save or load that cannot run is a failed one.
    return ::DataFileOp(host::HandleOf(*model_), mode, reset);
  }

  // Destroys the instance, saving the state file of a persistent one as
  // DeInit does; returns what that save did (kind "none" without one). A
  // closed model refuses every further call.
  py::dict Close() {
    Busy busy(this);
    TQAV* model = model_.release();
    TStateOutcome saved;
    {
      py::gil_scoped_release unlocked;
      saved = host::EndSaved(host::HandleOf(*model));
    }
    return native::OutcomeDict(saved);
  }

  // What the load at creation did, and the latest load or save.
  py::dict LoadOutcome() const { return native::OutcomeDict(Live().LoadOutcome()); }
  py::dict LastOutcome() const { return native::OutcomeDict(Live().LastOutcome()); }

  bool Closed() const { return model_ == nullptr; }

  // Marks the instance as in a call until Leave and gives its handle; throws
  // when it is closed or in a call already. The GIL is held whenever the mark
  // is tested or changed, so a second thread's call, or one during a call that
  // released the GIL, is refused instead of racing with it.
  zodororov_handle Enter() {
    if (model_ == nullptr) throw py::value_error("the model is closed");
    if (busy_) throw std::runtime_error("the model is in a call from another thread");
    busy_ = true;
    return host::HandleOf(*model_);
  }
  void Leave() { busy_ = false; }
  const TQAV& Live() const {
    if (model_ == nullptr) throw py::value_error("the model is closed");
    return *model_;
  }
  int32_t Horizons() const { return horizons_; }
  // The replay tool's warning on the latest update_many's time stamps, or None.
  py::object OrderWarning() const {
    return order_warning_.empty() ? py::object(py::none()) : py::object(py::str(order_warning_));
  }

  // outputs: the output types to keep after each update, in their order
  // (None: all eight; none: no outputs array). score: a Scorer that takes
  // each sample's scores as the model runs and scores its windows after the
  // last one, within the same call.
  py::tuple UpdateMany(const py::object& times_in, const py::object& values_in, bool use_filter,
                       bool allow_nonfinite, const py::object& outputs_in,
                       const py::object& score) {
    const std::vector<int32_t> kept = KeptOutputs(outputs_in);
    scoring::TScorer* scorer = ScorerOf(score);
    if (scorer != nullptr && scorer->Plan().horizons != horizons_) {
      throw py::value_error("the scorer's plan has " + std::to_string(scorer->Plan().horizons) +
                            " horizons, the model " + std::to_string(horizons_));
    }
    py::array times = py::array::ensure(times_in);
    py::array values = py::array::ensure(values_in);
    if (!times || !values) throw py::value_error("times and values must be array-like");
    if (times.ndim() != 1 || values.ndim() != 1) {
      throw py::value_error("times and values must be one-dimensional, got shapes " +
                            ShapeText(times) + " and " + ShapeText(values));
    }
    if (times.shape(0) != values.shape(0)) {
      throw py::value_error("times and values differ in length: " + ShapeText(times) + " and " +
                            ShapeText(values));
    }
    // By type number, so that a float64 of either byte order is taken.
    if (values.dtype().num() != py::detail::npy_api::NPY_DOUBLE_) {
      throw py::value_error("values must be float64, got " + DtypeText(values) +
                            " (convert with values.astype(numpy.float64))");
    }
    const char kind = times.dtype().kind();
    if (kind != 'i' && kind != 'u') {
      throw py::value_error("times must have an integer dtype (seconds), got " + DtypeText(times));
    }
    switch (times.dtype().num()) {
      case py::detail::npy_api::NPY_BYTE_:
        return Run<int8_t>(times, values, use_filter, allow_nonfinite, kept, scorer);
      case py::detail::npy_api::NPY_UBYTE_:
        return Run<uint8_t>(times, values, use_filter, allow_nonfinite, kept, scorer);
      case py::detail::npy_api::NPY_SHORT_:
        return Run<int16_t>(times, values, use_filter, allow_nonfinite, kept, scorer);
      case py::detail::npy_api::NPY_USHORT_:
        return Run<uint16_t>(times, values, use_filter, allow_nonfinite, kept, scorer);
      default:
        break;
    }
    // int, long and long long name the 32- and 64-bit kinds twice over.
    if (times.itemsize() == 4) {
      return kind == 'i' ? Run<int32_t>(times, values, use_filter, allow_nonfinite, kept, scorer)
                         : Run<uint32_t>(times, values, use_filter, allow_nonfinite, kept, scorer);
    }
    if (times.itemsize() == 8) {
      return kind == 'i' ? Run<int64_t>(times, values, use_filter, allow_nonfinite, kept, scorer)
                         : Run<uint64_t>(times, values, use_filter, allow_nonfinite, kept, scorer);
    }
    throw py::value_error("times: cannot take dtype " + DtypeText(times));
  }

 private:
  // The instance held for the length of one of these calls.
  class Busy {
   public:
    explicit Busy(NativeModel* m) : m_(m) { m_->Enter(); }
    ~Busy() { m_->Leave(); }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    NativeModel* m_;
  };

  static std::string ShapeText(const py::array& a) {
    return py::str(py::object(a.attr("shape"))).cast<std::string>();
  }
  static std::string DtypeText(const py::array& a) {
    return py::str(py::object(a.dtype())).cast<std::string>();
  }

  static std::vector<int32_t> KeptOutputs(const py::object& outputs) {
    std::vector<int32_t> kept;
    if (outputs.is_none()) {
      for (int32_t type = 0; type < ZODOROROV_OUTPUT_COUNT; ++type) kept.push_back(type);
      return kept;
    }
    for (const py::handle item : outputs) {
      const auto type = item.cast<int32_t>();
      if (type < 0 || type >= ZODOROROV_OUTPUT_COUNT) {
        throw py::value_error("outputs: " + std::to_string(type) + " is not an output type (0..7)");
      }
      kept.push_back(type);
    }
    return kept;
  }

  template <class T>
  py::tuple Run(const py::array& times_any, const py::array& values_any, bool use_filter,
                bool allow_nonfinite, const std::vector<int32_t>& kept,
                scoring::TScorer* scorer) {
    // Contiguous views; only a strided input is copied.
    auto times = py::array_t<T, py::array::c_style>::ensure(times_any);
    auto values = py::array_t<double, py::array::c_style>::ensure(values_any);
    if (!times || !values) throw py::value_error("times and values: cannot read the arrays");
    const py::ssize_t n = times.shape(0);
    const T* t = times.data();
    const double* v = values.data();
    for (py::ssize_t i = 0; i < n; ++i) {
      if (!FitsInt32(t[i])) {
        throw py::value_error("times[" + std::to_string(i) + "] = " + std::to_string(t[i]) +
                              " is outside the 32-bit range of time stamps");
      }
    }
    // The replay tool's warning on time stamps that repeat or go back.
    order_warning_.clear();
    for (py::ssize_t i = 1; i < n; ++i) {
      const auto before = static_cast<int32_t>(t[i - 1]);
      const auto time = static_cast<int32_t>(t[i]);
      if (series::RepeatsOrGoesBack(before, time)) {
        order_warning_ = series::TimeOrderWarning(static_cast<size_t>(i), before, time);
        break;
      }
    }
    if (!allow_nonfinite) {
      for (py::ssize_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
          throw py::value_error("values[" + std::to_string(i) + "] = " +
                                py::str(py::float_(v[i])).cast<std::string>() +
                                " is not finite (allow_nonfinite=True feeds it to the model)");
        }
      }
    }

    Busy busy(this);
    ScorerBusy scoring(scorer);
    if (scorer != nullptr && scorer->Plan().highest > n) {
      throw py::value_error("the scorer's windows reach sample " +
                            std::to_string(scorer->Plan().highest) + " of " + std::to_string(n));
    }
    const py::ssize_t h_count = horizons_;
    const auto k_count = static_cast<py::ssize_t>(kept.size());
    py::array_t<int32_t> results(n);
    py::object outputs = py::none();
    double* out = nullptr;
    if (k_count > 0) {
      py::array_t<double> kept_outputs({n, h_count, k_count});
      out = kept_outputs.mutable_data();
      outputs = std::move(kept_outputs);
    }
    int32_t* r = results.mutable_data();
    {
      py::gil_scoped_release unlocked;
      platform::FpEnvGuard fp_env;
      TQAV& model = *model_;
      const auto output = [&model](int32_t type, int32_t h) { return model.GetOutput(type, h); };
      for (py::ssize_t i = 0; i < n; ++i) {
        r[i] = model.ProcessSample(use_filter, static_cast<int32_t>(t[i]), v[i]);
        for (int32_t h = 0; h < h_count && out != nullptr; ++h) {
          for (const int32_t type : kept) *out++ = model.GetOutput(type, h);
        }
        if (scorer != nullptr) scorer->Take(i, output);
      }
      if (scorer != nullptr) scorer->Finish();
    }
    return py::make_tuple(std::move(results), std::move(outputs));
  }

  // Calls f(name, array) for every learned array (TLearned's list), then for
  // every per-sample one (TScratch's), the name in snake case: "ArmValue" is
  // "arm_value".
  template <class Learned, class Scratch, class F>
  static void VisitLearned(Learned& s, Scratch& scratch, F&& f) {
    TLearned::ForEachArray(
        [&](auto kind, auto member) { f(SnakeCase(kind.Name).c_str(), s.*member); });
    TScratch::ForEachArray(
        [&](auto kind, auto member) { f(SnakeCase(kind.Name).c_str(), scratch.*member); });
  }

  static std::string SnakeCase(const char* name) {
    std::string snake;
    for (const char* c = name; *c != 0; ++c) {
      if (*c >= 'A' && *c <= 'Z') {
        if (c != name) snake += '_';
        snake += static_cast<char>(*c - 'A' + 'a');
      } else {
        snake += *c;
      }
    }
    return snake;
  }

  // An array's elements as scalars of one type (the outputs are H rows of 8).
  template <class T>
  struct Flat {
    using type = T;
    static constexpr size_t kWidth = 1;
  };
  template <class T, size_t N>
  struct Flat<T[N]> {
    using type = T;
    static constexpr size_t kWidth = N;
  };

  template <class T>
  static py::array CopyOut(const storage::Vector<T>& v) {
    using E = typename Flat<T>::type;
    py::array_t<E> a(static_cast<py::ssize_t>(v.size() * Flat<T>::kWidth));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(T));
    return std::move(a);
  }

  template <class T>
  static void CheckIn(const py::dict& d, const char* name, const storage::Vector<T>& v) {
    using E = typename Flat<T>::type;
    if (!d.contains(name)) throw py::value_error(std::string("state: no ") + name);
    const py::object a = d[name];
    if (!py::isinstance<py::array_t<E>>(a) || py::array(a).ndim() != 1 ||
        static_cast<size_t>(py::array(a).shape(0)) != v.size() * Flat<T>::kWidth) {
      throw py::value_error(std::string("state: ") + name +
                            " does not fit a model of these sizes");
    }
  }

  template <class T>
  static void CopyIn(const py::dict& d, const char* name, storage::Vector<T>& v) {
    using E = typename Flat<T>::type;
    auto a = py::array_t<E, py::array::c_style>::ensure(d[name]);
    if (!v.empty()) std::memcpy(v.data(), a.data(), v.size() * sizeof(T));
  }

  template <class T>
  static bool FitsInt32(T x) {
    if constexpr (std::is_signed_v<T>) {
      return x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max();
    } else {
      return x <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
    }
  }

  std::unique_ptr<TQAV> model_;
  int32_t horizons_ = 0;
  std::string order_warning_;  // of the latest update_many's times
  bool busy_ = false;
};

HeldModel::HeldModel(py::handle model)
    : model_(&model.cast<NativeModel&>()), handle_(model_->Enter()) {}
HeldModel::~HeldModel() { model_->Leave(); }

}  // namespace native

PYBIND11_MODULE(_native, m) {
  m.doc() = "The compiled core of the zodororov package; use zodororov.Model.";
  m.attr("__version__") = ZODOROROV_VERSION;
  native::DefineLibrary(m);
  BindScoring(m);
  using native::NativeModel;
  py::class_<NativeModel>(m, "NativeModel")
      .def(py::init<double, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, std::string>(),
           py::arg("value_unit"), py::arg("horizon_count"), py::arg("level_count"),
           py::arg("pattern_length"), py::arg("reset_on_load"), py::arg("filter_window"),
           py::arg("persist"), py::arg("state_dir"))
      .def("set_params", &NativeModel::SetParams)
      .def("params", &NativeModel::Params)
      .def("sizes", &NativeModel::Sizes)
      .def("state", &NativeModel::State)
      .def("restore", &NativeModel::Restore)
      .def("update", &NativeModel::Update)
      .def("output", &NativeModel::Output)
      .def("data_file_op", &NativeModel::DataFileOp)
      .def("close", &NativeModel::Close)
      .def("update_many", &NativeModel::UpdateMany, py::arg("times"), py::arg("values"),
           py::arg("use_filter"), py::arg("allow_nonfinite"), py::arg("outputs") = py::none(),
           py::arg("score") = py::none())
      .def_property_readonly("closed", &NativeModel::Closed)
      .def_property_readonly("load_outcome", &NativeModel::LoadOutcome)
      .def_property_readonly("last_outcome", &NativeModel::LastOutcome)
      .def_property_readonly("time_order_warning", &NativeModel::OrderWarning)
      .def_property_readonly("horizon_count", &NativeModel::Horizons);
  native::DefineFollower(m);
}
