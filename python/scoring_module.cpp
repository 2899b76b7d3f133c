// The scoring classes of zodororov._native: a plan of the windows of one
// series from its outcomes, a scorer that takes a replay's scores (as the
// model runs, or from an array) and scores every window of the plan, and the
// metrics of pooled records.
#include "scoring_module.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace py = pybind11;

namespace {

using scoring::TPcg64;
using scoring::TPlan;
using scoring::TScorer;

// Owns a C-ordered array of T. ensure() hands back the caller's own array when its dtype and
// layout already fit and a converted copy otherwise, so data() can be walked row by row. A failed
// conversion yields a null array, not an exception, so it must be tested before use.
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// NaN and infinities become None, so an undefined figure cannot pass for a number in Python.
py::object Number(double x) { return std::isfinite(x) ? py::object(py::float_(x)) : py::none(); }

// The seed as NumPy's PCG64 state: (state, inc) in 64-bit halves, the
// buffered half's flag and value.
TPcg64 SeedState(const py::tuple& t) {
  if (t.size() != 6) throw py::value_error("a seed state is six whole numbers");
  TPcg64 g;
  g.state_high = t[0].cast<uint64_t>();
  g.state_low = t[1].cast<uint64_t>();
  g.inc_high = t[2].cast<uint64_t>();
  g.inc_low = t[3].cast<uint64_t>();
  g.has_half = t[4].cast<bool>();
  g.half = t[5].cast<uint32_t>();
  return g;
}

// Only the kTotalCount totals are read, in TTotal's order, so a padded lane is never needed here.
py::tuple Totals(const int64_t* totals) {
  py::list t;
  for (size_t k = 0; k < scoring::kTotalCount; ++k) t.append(totals[k]);
  return py::tuple(t);
}

// Each replicate's totals, (replicates, totals), from kLanes a replicate.
py::array Replicates(const std::vector<int32_t>& lanes) {
  // Each replicate takes eight lanes but only seven are totals, so the reading position is worked
  // out afresh for each replicate. 16 lanes make 2 rows: row 0 reads lanes 0 to 6, lane 7 is
  // skipped, and row 1 starts at lane 8.
  const auto count = static_cast<py::ssize_t>(lanes.size() / scoring::kLanes);
  py::array_t<int64_t> totals({count, py::ssize_t{scoring::kTotalCount}});
  int64_t* t = totals.mutable_data();
  for (py::ssize_t rep = 0; rep < count; ++rep) {
    for (size_t k = 0; k < scoring::kTotalCount; ++k) *t++ = lanes[rep * scoring::kLanes + k];
  }
  return std::move(totals);
}

// Converts and checks the four arrays while holding the GIL, then builds the plan without it. The
// arrays stay in named locals because the view only borrows their buffers; the plan keeps its own
// vectors, so it may outlive them.
std::shared_ptr<TPlan> MakePlan(const py::object& values_in, const py::object& outcome_in,
                                const py::object& resolved_in, const py::object& forward_in,
                                const std::vector<std::pair<int64_t, int64_t>>& windows) {
  const auto values = Array<double>::ensure(values_in);
  const auto outcome = Array<int8_t>::ensure(outcome_in);
  const auto resolved = Array<int64_t>::ensure(resolved_in);
  const auto forward = Array<double>::ensure(forward_in);
  if (!values || !outcome || !resolved || !forward || values.ndim() != 1 || outcome.ndim() != 2) {
    throw py::value_error("a plan takes values (n,) and outcomes (n, H)");
  }
  const py::ssize_t n = values.shape(0), h = outcome.ndim() == 2 ? outcome.shape(1) : 0;
  // n comes from values and H from outcome, and the other two must match both. The dimension count
  // is tested first, so shape(1) is not asked of a one-dimensional array.
  for (const py::array* a : {static_cast<const py::array*>(&resolved),
                             static_cast<const py::array*>(&forward)}) {
    if (a->ndim() != 2 || a->shape(0) != n || a->shape(1) != h) {
      throw py::value_error("the outcome arrays must all have the shape (n, H)");
    }
  }
  if (outcome.shape(0) != n) throw py::value_error("the outcome arrays must all have the shape (n, H)");
  scoring::TOutcomesView view{outcome.data(), resolved.data(), forward.data(), values.data(),
                              static_cast<int64_t>(n), static_cast<int32_t>(h)};
  // Declared after the arrays, so it is destroyed before them and the GIL is held again when their
  // references are dropped.
  py::gil_scoped_release unlocked;
  try {
    return std::make_shared<TPlan>(view, windows);
  } catch (const std::invalid_argument& e) {
    // This handler still runs inside the unlocked scope, so the GIL is taken for it. On the way
    // out locked gives it up first, then unlocked takes it back, and pybind11 translates the
    // exception with the GIL held.
    py::gil_scoped_acquire locked;
    throw py::value_error(e.what());
  }
}

// A checked series: the arrays are kept beside n so that the pointers taken from them stay valid
// for as long as the struct lives.
struct TSeriesArg {
  Array<int64_t> times;
  Array<double> values;
  int64_t n = 0;
};

TSeriesArg SeriesArg(const py::object& times_in, const py::object& values_in) {
  TSeriesArg s{Array<int64_t>::ensure(times_in), Array<double>::ensure(values_in)};
  if (!s.times || !s.values || s.times.ndim() != 1 || s.values.ndim() != 1 ||
      s.times.shape(0) != s.values.shape(0)) {
    throw py::value_error("times and values must be 1-d arrays of one length");
  }
  s.n = s.times.shape(0);
  const int64_t* t = s.times.data();
  // ResolveOutcomes requires times that do not decrease. Equal neighbours pass, so 5, 5, 7 is
  // accepted and 5, 4 is refused; a series of no samples or one skips the loop.
  for (int64_t i = 1; i < s.n; ++i) {
    if (t[i] < t[i - 1]) throw py::value_error("time stamps must not decrease");
  }
  return s;
}

// The outcome rule over a series: (outcome, forward, resolved_at), n x H each.
py::tuple Outcomes(const py::object& times_in, const py::object& values_in, int32_t horizons,
                   double unit, int32_t move_step, double delay) {
  // The result arrays are created with the GIL held and only their raw pointers are used after it
  // is released, so the outcomes are written straight into the memory that Python receives.
  const TSeriesArg s = SeriesArg(times_in, values_in);
  if (horizons < 0) throw py::value_error("a horizon count of 0 or more");
  py::array_t<int8_t> outcome({s.n, py::ssize_t{horizons}});
  py::array_t<int64_t> resolved_at({s.n, py::ssize_t{horizons}});
  py::array_t<double> forward({s.n, py::ssize_t{horizons}});
  int8_t* o = outcome.mutable_data();
  int64_t* r = resolved_at.mutable_data();
  double* f = forward.mutable_data();
  {
    py::gil_scoped_release unlocked;
    platform::FpEnvGuard fp_env;
    scoring::ResolveOutcomes(s.times.data(), s.values.data(), s.n, horizons, unit, move_step,
                             delay, o, r, f);
  }
  // forward comes second and resolved_at last, unlike the argument order of ResolveOutcomes and
  // ScorePlan, so a caller must not pass the tuple on by position.
  return py::make_tuple(std::move(outcome), std::move(forward), std::move(resolved_at));
}

// A plan straight from the series: its outcomes are made, used and dropped.
std::shared_ptr<TPlan> PlanOfSeries(const py::object& times_in, const py::object& values_in,
                                    int32_t horizons, double unit, int32_t move_step, double delay,
                                    const std::vector<std::pair<int64_t, int64_t>>& windows) {
  const TSeriesArg s = SeriesArg(times_in, values_in);
  // This must precede the cell count below, where a negative horizon count would wrap to a huge
  // unsigned size.
  if (horizons < 0) throw py::value_error("a horizon count of 0 or more");
  py::gil_scoped_release unlocked;
  platform::FpEnvGuard fp_env;
  // One cell per sample and horizon, multiplied as size_t: 1000 samples at 5 horizons need 5000.
  // These are plain vectors, not NumPy arrays, so they can be allocated without the GIL.
  const size_t cells = static_cast<size_t>(s.n) * horizons;
  std::vector<int8_t> outcome(cells);
  std::vector<int64_t> resolved_at(cells);
  std::vector<double> forward(cells);
  scoring::ResolveOutcomes(s.times.data(), s.values.data(), s.n, horizons, unit, move_step, delay,
                           outcome.data(), resolved_at.data(), forward.data());
  const scoring::TOutcomesView view{outcome.data(), resolved_at.data(), forward.data(),
                                    s.values.data(), s.n, horizons};
  try {
    return std::make_shared<TPlan>(view, windows);
  } catch (const std::invalid_argument& e) {
    py::gil_scoped_acquire locked;
    throw py::value_error(e.what());
  }
}

// Copies the vector, so the array stays valid after the plan or scorer it came from is gone. An
// empty vector gives an array of length 0.
template <class T>
py::array ArrayOf(const std::vector<T>& v) {
  py::array_t<T> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return std::move(a);
}

// Passes the scorer through once Finish has run and raises ValueError before that, so results are
// not read early.
const TScorer& Finished(const TScorer& s) {
  if (!s.Finished()) throw py::value_error("the scorer has not scored a replay yet");
  return s;
}

// Result and At index w * H + h without a check. With 3 horizons, window 0 at h = 3 would land on
// window 1 at h = 0, so h needs its own test as well as w.
void CheckWindow(const TScorer& s, size_t w, int32_t h) {
  if (w >= s.Plan().WindowCount() || h < 0 || h >= s.Plan().horizons) {
    throw py::index_error("no window " + std::to_string(w) + " at horizon " + std::to_string(h));
  }
}

// A window's figures at each horizon: the totals (in TTotal's order), the
// bootstrap replicates' totals (None without), the mean move and the rank
// correlation (None where undefined).
py::list Rows(const TScorer& scorer, size_t w) {
  Finished(scorer);
  // Horizon 0 stands for the whole window here, since the loop keeps h in range. A plan without
  // horizons has a window count of 0, so it is refused too.
  CheckWindow(scorer, w, 0);
  py::list rows;
  for (int32_t h = 0; h < scorer.Plan().horizons; ++h) {
    const scoring::TWindowResult& r = scorer.Result(w, h);
    const scoring::TWindowPlan& p = scorer.Plan().At(w, h);
    py::dict row;
    // Rows number horizons from 1, while the h that records, counted, wait and learned take starts
    // at 0.
    row["horizon"] = h + 1;
    // The window's full length, including samples that are not counted because their outcome was
    // not known by its end.
    row["samples"] = p.end - p.start;
    row["resolved"] = r.resolved;
    row["totals"] = Totals(r.totals);
    // A majority of 0 means nothing was known and becomes None. Both branches are wrapped in
    // py::object because the conditional needs one common type.
    row["majority"] = p.majority ? py::object(py::int_(p.majority)) : py::object(py::none());
    row["replicates"] = r.replicates.empty() ? py::object(py::none()) : py::object(Replicates(r.replicates));
    row["mean_move"] = Number(r.mean_move);
    row["rank_corr"] = Number(r.rank_corr);
    rows.append(std::move(row));
  }
  return rows;
}

// The tuple has the layout that RecordsArg reads, so records of several windows can be gathered in
// a list and handed to record_totals or replicate_totals. h counts from 0.
py::tuple Records(const TScorer& scorer, size_t w, int32_t h) {
  Finished(scorer);
  CheckWindow(scorer, w, h);
  const scoring::TWindowResult& r = scorer.Result(w, h);
  const scoring::TWindowPlan& p = scorer.Plan().At(w, h);
  return py::make_tuple(ArrayOf(r.positions), ArrayOf(r.flags),
                        p.majority ? py::object(py::int_(p.majority)) : py::object(py::none()),
                        p.end - p.start, p.wait);
}

// Records given as (positions, flags, majority, length, wait) each, viewed
// where they are (converted only where their dtypes differ).
class RecordsArg {
 public:
  explicit RecordsArg(const py::list& records) {
    for (const py::handle item : records) {
      const py::tuple rec = py::reinterpret_borrow<py::tuple>(item);
      if (rec.size() != 5) throw py::value_error("a record is (positions, flags, majority, length, wait)");
      // The arrays are stored before their pointers are taken. When these vectors grow they move
      // only the array handles, not the buffers, so views made for earlier records stay valid.
      positions_.push_back(Array<int32_t>::ensure(rec[0]));
      flags_.push_back(Array<uint8_t>::ensure(rec[1]));
      if (!positions_.back() || !flags_.back() || positions_.back().size() != flags_.back().size()) {
        throw py::value_error("a record's positions and flags differ in length");
      }
      scoring::TRecordsView v;
      v.positions = positions_.back().data();
      v.flags = flags_.back().data();
      v.count = static_cast<size_t>(positions_.back().size());
      // Turns None back into 0, the reverse of what Records does.
      v.majority = rec[2].is_none() ? 0 : rec[2].cast<int32_t>();
      v.length = rec[3].cast<int64_t>();
      v.wait = rec[4].cast<double>();
      // Positions count from the window's start, so a length of 100 admits 0 to 99.
      for (size_t k = 0; k < v.count; ++k) {
        if (v.positions[k] < 0 || v.positions[k] >= v.length) {
          throw py::value_error("a record's position is outside its window");
        }
      }
      views_.push_back(v);
    }
  }
  // The views point into arrays this object holds, so it must outlive every use of them.
  const scoring::TRecordsView* data() const { return views_.data(); }
  size_t size() const { return views_.size(); }

 private:
  std::vector<Array<int32_t>> positions_;
  std::vector<Array<uint8_t>> flags_;
  std::vector<scoring::TRecordsView> views_;
};

py::tuple RecordTotals(const py::list& records) {
  const RecordsArg recs(records);
  int64_t totals[scoring::kTotalCount];
  scoring::RecordTotals(recs.data(), recs.size(), totals);
  return Totals(totals);
}

py::array ReplicateTotals(const py::list& records, int64_t block, int replicates,
                          const py::tuple& seed) {
  const RecordsArg recs(records);
  const TPcg64 g = SeedState(seed);
  scoring::TBootstrapScratch scratch;
  // The GIL release sits inside the try block, so unwinding takes the GIL back before the handler
  // runs. That is why this handler needs no acquire of its own, unlike the one in MakePlan.
  try {
    py::gil_scoped_release unlocked;
    scoring::ReplicateTotals(recs.data(), recs.size(), block, replicates, g, scratch);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
  return Replicates(scratch.lanes);
}

}  // namespace

// None gives a null pointer, and an object that is not a Scorer makes the cast throw. The pointer
// is borrowed: the Python object still owns the scorer and must be kept alive while it is used.
scoring::TScorer* ScorerOf(const py::object& score) {
  if (score.is_none()) return nullptr;
  TScorer& scorer = score.cast<TScorer&>();
  return &scorer;
}

void BindScoring(py::module_& m) {
  // Exported as plain integers so that Python can test the bits of a flags array: a byte of 7 has
  // CALL, OUT_UP and CALL_UP set.
  m.attr("CALL") = int{scoring::kCall};
  m.attr("OUT_UP") = int{scoring::kOutUp};
  m.attr("CALL_UP") = int{scoring::kCallUp};
  m.attr("LAST_UP") = int{scoring::kLastUp};
  m.attr("LAST_CALLS") = int{scoring::kLastCalls};

  // Held by shared_ptr because each Scorer shares its plan with Python, and either side may let go
  // first.
  py::class_<TPlan, std::shared_ptr<TPlan>>(m, "ScorePlan")
      .def(py::init(&MakePlan), py::arg("values"), py::arg("outcome"), py::arg("resolved_at"),
           py::arg("forward"), py::arg("windows"))
      .def_property_readonly("window_count", &TPlan::WindowCount)
      .def_readonly("horizon_count", &TPlan::horizons)
      .def("counted", [](const TPlan& p, size_t w, int32_t h) {
        if (w >= p.WindowCount() || h < 0 || h >= p.horizons) throw py::index_error("no such window");
        return ArrayOf(p.At(w, h).index);
      })
      .def("length", [](const TPlan& p, size_t w) {
        // Reading horizon 0 is in range once this test passes, because a plan without horizons
        // reports no windows.
        if (w >= p.WindowCount()) throw py::index_error("no such window");
        return p.At(w, 0).end - p.At(w, 0).start;
      })
      .def("wait", [](const TPlan& p, size_t w, int32_t h) {
        if (w >= p.WindowCount() || h < 0 || h >= p.horizons) throw py::index_error("no such window");
        return p.At(w, h).wait;
      })
      .def("learned", [](const TPlan& p, size_t w, int32_t h) {
        if (w >= p.WindowCount() || h < 0 || h >= p.horizons) throw py::index_error("no such window");
        const scoring::TWindowPlan& x = p.At(w, h);
        return py::make_tuple(x.majority ? py::object(py::int_(x.majority)) : py::object(py::none()),
                              x.follow);
      });

  py::class_<TScorer>(m, "Scorer")
      .def(py::init([](std::shared_ptr<TPlan> plan, int32_t up, int32_t down, double unit,
                       std::vector<int64_t> blocks, int replicates, const py::tuple& seed) {
             if (up < 0 || up >= 8 || down < 0 || down >= 8) throw py::value_error("bad output type");
             // Needed even when every block length is 0 and no bootstrap is drawn.
             if (replicates < 1) throw py::value_error("a bootstrap draws one replicate or more");
             // pybind11 takes ownership of the new scorer, which is deleted along with its Python
             // object.
             return new TScorer(std::move(plan), up, down, unit, std::move(blocks), replicates,
                                SeedState(seed));
           }),
           py::arg("plan"), py::arg("up_type"), py::arg("down_type"), py::arg("value_unit"),
           py::arg("blocks"), py::arg("replicates"), py::arg("seed_state"))
      .def("score", [](TScorer& s, const py::object& scores_in) {
        // Declared before the GIL is released and so destroyed after it is retaken, which keeps
        // both ends under the GIL, as TScorer::busy requires.
        ScorerBusy busy(&s);
        const auto scores = Array<double>::ensure(scores_in);
        const TPlan& p = s.Plan();
        // Rows are looked up by the sample's index in the series, so the array must reach the end
        // of the highest window; further rows are accepted and ignored.
        if (!scores || scores.ndim() != 2 || scores.shape(1) != p.horizons ||
            scores.shape(0) < p.highest) {
          throw py::value_error("scores must have the shape (n, H) of the plan's series");
        }
        const double* x = scores.data();
        py::gil_scoped_release unlocked;
        platform::FpEnvGuard fp_env;
        // The source is indexed from the start of the series and Row from the plan's lowest
        // sample. With lowest 100 and 3 horizons, sample 102 is read from x[306..308] and stored
        // in entries 6 to 8. The loop's bounds are Row's own, so it does not return null.
        for (int64_t i = p.lowest; i < p.highest; ++i) {
          std::copy(x + i * p.horizons, x + (i + 1) * p.horizons, s.Row(i));
        }
        // Must come after the copy, since it scores every window from the rows stored.
        s.Finish();
      })
      .def("rows", &Rows)
      .def_property_readonly("plan", [](const TScorer& s) {
        // The class is bound with a holder of non-const TPlan, so the const is cast away to return
        // it. Python still cannot change the plan, because everything bound on ScorePlan only
        // reads.
        return std::const_pointer_cast<TPlan>(s.PlanShared());
      })
      .def("records", &Records)
      .def_property_readonly("finished", &TScorer::Finished);

  m.def("outcomes", &Outcomes, py::arg("times"), py::arg("values"), py::arg("horizon_count"),
        py::arg("value_unit"), py::arg("move_step"), py::arg("resolve_delay"));
  m.def("series_plan", &PlanOfSeries, py::arg("times"), py::arg("values"),
        py::arg("horizon_count"), py::arg("value_unit"), py::arg("move_step"),
        py::arg("resolve_delay"), py::arg("windows"));
  m.def("last_moves", [](const py::object& values_in) {
    const auto values = Array<double>::ensure(values_in);
    if (!values || values.ndim() != 1) throw py::value_error("values must be one-dimensional");
    return ArrayOf(scoring::LastMoves(values.data(), values.shape(0)));
  });
  m.def("scores", [](const py::object& outputs_in, int32_t up, int32_t down) {
    const auto outputs = Array<double>::ensure(outputs_in);
    if (!outputs || outputs.ndim() != 3 || up < 0 || down < 0 || up >= outputs.shape(2) ||
        down >= outputs.shape(2)) {
      throw py::value_error("outputs must have the shape (n, H, types) with both types in it");
    }
    const py::ssize_t n = outputs.shape(0), h_count = outputs.shape(1), types = outputs.shape(2);
    py::array_t<double> scores({n, h_count});
    const double* o = outputs.data();
    double* s = scores.mutable_data();
    // One flat index covers sample and horizon, with a cell's types side by side. With 3 horizons
    // and 8 types, sample 1 at h = 2 is i = 5 and starts at o[40]. Score is the function Take uses
    // too, so both routes subtract alike.
    for (py::ssize_t i = 0; i < n * h_count; ++i) s[i] = scoring::Score(o[i * types + up], o[i * types + down]);
    return scores;
  });
  m.def("record_totals", &RecordTotals, py::arg("records"));
  m.def("replicate_totals", &ReplicateTotals, py::arg("records"), py::arg("block"),
        py::arg("replicates"), py::arg("seed_state"));
}
