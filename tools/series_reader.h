// Reading a time series from CSV text: the one reader of zodororov-replay, of
// its follow mode and of the Python package's read_series, a library of its
// own so that its accepted and refused forms can be tested directly.
//
// A series is one sample per line: a time stamp and a value, taken from two
// columns of a comma-, semicolon-, tab- or blank-separated table. The first
// line may be a header. Time stamps are whole seconds since 1970-01-01 UTC or
// date-times in UTC; they must fit the 32-bit seconds that Update takes.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace series {

// One row of the series, as Update takes it.
struct Sample {
  int32_t time;
  double value;
};

// A line that was refused, by its 1-based line number.
struct BadLine {
  long line;
  std::string message;
};

struct ReadOptions {
  // The time and value columns: a 1-based number or a header name.
  std::string time_column = "1";
  std::string value_column = "2";
  // Skip refused lines (and list them in Series::bad) instead of stopping.
  bool skip_bad = false;
};

// Takes the time and value columns of "T,V" (each a 1-based number or a
// header name) into *read; an empty text leaves the defaults. False, with
// *read unchanged, when text is not two columns parted by one comma.
bool ParseColumns(const std::string& text, ReadOptions* read);

// Stamps times[0..count) anew as --restamp and --time-offset say: sample i
// at i x restamp seconds (restamp above 0; else at its own time), then
// offset added. False, with *why naming the first sample (from 1) that would
// leave the model's 32-bit times; the samples before it are stamped.
bool Restamp(int32_t restamp, int32_t offset, int64_t* times, size_t count, std::string* why);

// A sample whose time is not after the one before it: its 0-based index and
// its line (line 0: there is none).
struct TimeStep {
  size_t sample = 0;
  long line = 0;
};

struct Series {
  std::vector<Sample> samples;
  std::vector<BadLine> bad;  // only with skip_bad
  bool has_header = false;
  std::vector<std::string> header;  // the header line's fields
  TimeStep first_repeat_or_back;    // the first whose time repeats or goes back
  TimeStep first_back;              // the first whose time goes back
};

// The field separator of a line: tab, ';' or ',' when the line has one (in
// that order of preference), else runs of blanks (' ').
char DetectSeparator(std::string_view line);

// Splits a line into trimmed fields. Double-quoted fields may hold the
// separator; "" inside quotes is one quote. With the blank separator a date
// field followed by a time-of-day field is joined into one date-time field.
std::vector<std::string> SplitFields(std::string_view line, char separator);

// Seconds since 1970-01-01 UTC from a decimal integer or from
// YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], YYYY-MM-DDTHH:MM[:SS][Z] or the same with
// "." between the date parts. The result is not range-checked here.
// On failure returns false and says why in *why.
bool ParseTimeStamp(std::string_view text, int64_t* seconds, std::string* why);

// As ParseTimeStamp, and also refuses a stamp outside the signed 32-bit range.
bool ParseTime32(std::string_view text, int32_t* seconds, std::string* why);

// A finite decimal number in the C locale's form ("1628.75", "-3e-2"). When
// comma_decimal is true a single "," may stand for the decimal point.
bool ParseValue(std::string_view text, bool comma_decimal, double* value, std::string* why);

// Reads a series one line at a time, as ReadSeries does: the first line that
// is not blank or a comment fixes the separator and may be a header. Used
// where the input arrives while it is read.
class LineParser {
 public:
  enum class Kind {
    kSample,  // *sample holds the line's row
    kSkip,    // blank, a comment or the header
    kBad,     // *problem says why (without the line number)
    kFatal,   // a column that does not exist: nothing can be read; *problem says why
  };
  explicit LineParser(const ReadOptions& options);
  // One line, without its line end.
  Kind Parse(std::string_view line, Sample* sample, std::string* problem);
  // "line 7: " for the last line given.
  std::string Where() const;
  long line_number() const { return line_no_; }
  long content_lines() const { return content_lines_; }
  bool has_header() const { return has_header_; }
  const std::vector<std::string>& header() const { return header_; }

 private:
  ReadOptions options_;
  long line_no_ = 0;
  long content_lines_ = 0;
  char separator_ = 0;
  long time_index_ = -1;
  long value_index_ = -1;
  bool has_header_ = false;
  std::vector<std::string> header_;
};

// Reads the whole input. Returns false with *error set ("line 7: ...") on the
// first refused line (unless skip_bad), on a column that does not exist, or
// when the input has no data rows.
bool ReadSeries(std::istream& in, const ReadOptions& options, Series* out, std::string* error);

// "2038-01-19 03:14:07" for a stamp, for messages.
std::string FormatTimeStamp(int64_t seconds);

// Whether a time stamp that follows another repeats it or goes back.
inline bool RepeatsOrGoesBack(int32_t before, int32_t time) { return time <= before; }

// What a host says of a series whose time stamps repeat or go backwards,
// which it replays in input order all the same; "" when they only rise.
std::string TimeOrderWarning(const Series& series);
// The same of the first sample (0-based) that repeats or goes back, time,
// and the one before it.
std::string TimeOrderWarning(size_t sample, int32_t before, int32_t time);

// Why a host that needs rising time stamps refuses the series ("line 9: time
// ... is earlier than the time before it ..."); "" when none goes back.
std::string TimeOrderRefusal(const Series& series);

}  // namespace series
