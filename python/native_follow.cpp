// zodororov._native.NativeFollower: the follow engine of zodororov-replay
// --follow over a NativeModel, with the tool's followed input and its cutting
// into lines; zodororov.follow (live.py) yields what it learns.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "follow_engine.h"
#include "follow_io.h"
#include "native.h"
#include "series_reader.h"

namespace py = pybind11;

namespace native {
namespace {

class NativeFollower {
 public:
  NativeFollower(py::object model, const std::string& columns, bool use_filter,
                 long checkpoint_every, double checkpoint_seconds, bool from_start,
                 const py::object& resume_after)
      : model_(std::move(model)) {
    const HeldModel check(model_);  // a NativeModel, open and in no call
    follow::Settings f;
    if (!series::ParseColumns(columns, &f.read)) throw py::value_error("columns: not T,V");
    f.use_filter = use_filter;
    f.checkpoint_every = checkpoint_every;
    f.checkpoint_seconds = checkpoint_seconds;
    if (from_start) f.start = follow::StartRule::kFromStart;
    if (!resume_after.is_none()) {
      f.start = follow::StartRule::kResumeAfter;
      f.resume_after = resume_after.cast<int64_t>();
    }
    f.from_start_name = "from_start=True";
    f.resume_after_name = "resume_after=TIME";
    f.skip_bad_hint = "";
    engine_ = std::make_unique<follow::Engine>(f, notes_);
  }

  // Follows the file at path as it grows (a file not there yet is waited
  // for); false when it cannot be (the last note says why).
  bool Open(const std::string& path) {
    Live();
    path_ = path;
    return follow::OpenInput(&input_, path, "", notes_);
  }

  // What the followed file holds by now, waiting up to wait_ms when nothing
  // is there: a list of complete lines without their ends, "idle", "restart"
  // (the file was replaced or truncated; the notes say so), or False to stop
  // (a line too long or a failed read; the last note says why).
  py::object Read(int wait_ms) {
    if (!lines_.Fits(Live().Where())) return py::bool_(false);
    size_t got = 0;
    std::string note;
    follow_io::FollowedInput::Status status;
    {
      py::gil_scoped_release unlocked;
      status = input_.Read(buffer_.data(), buffer_.size(), &got, wait_ms, &note);
    }
    switch (status) {
      case follow_io::FollowedInput::Status::kData:
        lines_.Append(buffer_.data(), got);
        return Lines();
      case follow_io::FollowedInput::Status::kRestart:
        lines_.Drop("the file was replaced or truncated before its line end");
        notes_.Note(note);
        return py::str("restart");
      case follow_io::FollowedInput::Status::kError:
        notes_.Note("reading '" + path_ + "' failed: " + note);
        return py::bool_(false);
      case follow_io::FollowedInput::Status::kIdle:
      case follow_io::FollowedInput::Status::kEnd:
      case follow_io::FollowedInput::Status::kStopped:
        break;
    }
    return py::str("idle");
  }

  // The complete lines with bytes of a file object added: a list, or False
  // as Read gives it.
  py::object Feed(const py::bytes& chunk) {
    if (!lines_.Fits(Live().Where())) return py::bool_(false);
    const std::string_view bytes(chunk);
    lines_.Append(bytes.data(), bytes.size());
    return Lines();
  }

  // Drops a line whose end has not come, saying why it was not taken.
  void Drop(const std::string& why) { lines_.Drop(why.c_str()); }

  // None to go on, else why not: "busy", "not whole", "unmatched" or "failed"
  // (the notes say more).
  py::object Start() {
    follow::Refusal refusal;
    {
      Call call(this);
      py::gil_scoped_release unlocked;
      refusal = engine_->Start(call.handle());
    }
    switch (refusal) {
      case follow::Refusal::kNone: return py::none();
      case follow::Refusal::kBusy: return py::str("busy");
      case follow::Refusal::kNotWhole: return py::str("not whole");
      case follow::Refusal::kUnmatched: return py::str("unmatched");
      case follow::Refusal::kFailed: break;
    }
    return py::str("failed");
  }

  // Writes the record of a start that took none (a note when it cannot).
  void Begin() {
    Call call(this);
    py::gil_scoped_release unlocked;
    engine_->Begin();
  }

  // One line without its end: None, (time, value, result) for a sample
  // learned, or False to stop (a bad line; the last note says why).
  py::object Take(const py::bytes& line) {
    const std::string_view text(line);
    series::Sample sample{};
    int32_t result = 0;
    follow::Engine::Took took;
    {
      Call call(this);
      py::gil_scoped_release unlocked;
      took = engine_->TakeLine(text, &sample, &result);
    }
    if (took == follow::Engine::Took::kNothing) return py::none();
    if (took == follow::Engine::Took::kStop) return py::bool_(false);
    return py::make_tuple(sample.time, sample.value, result);
  }

  void Delivered() {
    Call call(this);
    py::gil_scoped_release unlocked;
    engine_->Delivered();
  }
  bool Checkpoint() {
    Call call(this);
    py::gil_scoped_release unlocked;
    return engine_->Checkpoint();
  }
  void Restart() { Live().Restart(); }
  bool CheckpointDue() { return Live().CheckpointDue(); }

  // The notes since the last call, oldest first.
  py::list Notes() {
    py::list out;
    for (const std::string& text : notes_.texts) out.append(text);
    notes_.texts.clear();
    return out;
  }

  // Ends the run: the lock is released.
  void Close() { engine_.reset(); }

  follow::Engine& Live() {
    if (engine_ == nullptr) throw py::value_error("the follow run has ended");
    return *engine_;
  }

 private:
  struct KeptNotes : follow::Notes {
    void Note(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
  };

  // The model held for the length of an engine call.
  class Call {
   public:
    explicit Call(NativeFollower* f) : model_(f->Running()) {}
    zodororov_handle handle() const { return model_.handle(); }

   private:
    HeldModel model_;
  };

  // The model, once the run is known not to have ended.
  py::handle Running() {
    Live();
    return model_;
  }

  // The complete lines cut so far.
  py::list Lines() {
    py::list out;
    std::string_view line;
    while (lines_.Next(&line)) out.append(py::bytes(line.data(), line.size()));
    return out;
  }

  py::object model_;  // the NativeModel, kept alive
  KeptNotes notes_;
  std::unique_ptr<follow::Engine> engine_;
  follow_io::FollowedInput input_;
  std::string path_;
  follow::LineCutter lines_{notes_};
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
};

}  // namespace

void DefineFollower(py::module_& m) {
  py::class_<NativeFollower>(m, "NativeFollower")
      .def(py::init<py::object, std::string, bool, long, double, bool, py::object>(),
           py::arg("model"), py::arg("columns"), py::arg("use_filter"),
           py::arg("checkpoint_every"), py::arg("checkpoint_seconds"), py::arg("from_start"),
           py::arg("resume_after"))
      .def("open", &NativeFollower::Open)
      .def("read", &NativeFollower::Read)
      .def("feed", &NativeFollower::Feed)
      .def("drop", &NativeFollower::Drop)
      .def("start", &NativeFollower::Start)
      .def("begin", &NativeFollower::Begin)
      .def("take", &NativeFollower::Take)
      .def("delivered", &NativeFollower::Delivered)
      .def("checkpoint", &NativeFollower::Checkpoint)
      .def("restart", &NativeFollower::Restart)
      .def("checkpoint_due", &NativeFollower::CheckpointDue)
      .def("notes", &NativeFollower::Notes)
      .def("close", &NativeFollower::Close)
      .def_property_readonly("fatal", [](NativeFollower& f) { return f.Live().Fatal(); })
      .def_property_readonly("last_save_ok",
                             [](NativeFollower& f) { return f.Live().last_save_ok(); })
      .def_property_readonly("learned", [](NativeFollower& f) { return f.Live().learned(); })
      .def_property_readonly("skipped_done",
                             [](NativeFollower& f) { return f.Live().skipped_done(); })
      .def_property_readonly("skipped_backward",
                             [](NativeFollower& f) { return f.Live().skipped_backward(); });
}

}  // namespace native
