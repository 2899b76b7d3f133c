/*
 * Reads a time and a value from each data line of delimited text. ReadSeries feeds the lines to
 * one LineParser, whose first content line fixes the separator and the two column indexes for the
 * lines after it. A data line then goes through SplitFields, ParseTime32 and ParseValue and
 * becomes a sample or a bad line. The parser counts lines and keeps that layout, so lines must
 * come in input order and each input needs its own parser. Dates are converted by integer calendar
 * arithmetic in both directions, with no time zone or locale involved.
 */
#include "series_reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace series {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Carriage returns go with the blanks, so a CRLF line, which getline leaves ending in '\r', reads
// like any other. The result is a view into the text of s and is valid only as long as that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A text of the input as messages show it: cut after its first 40 characters,
// so that a huge field does not flood the terminal.
std::string Shown(std::string_view s) {
  constexpr size_t kShown = 40;
  if (s.size() <= kShown) return std::string(s);
  return std::string(s.substr(0, kShown)) + "... (" + std::to_string(s.size()) + " characters)";
}

std::string Quote(std::string_view s) { return "'" + Shown(s) + "'"; }

// Reads 1 to max_digits digits at s[*pos]; advances *pos.
bool ReadNumber(std::string_view s, size_t* pos, int max_digits, int* value) {
  // Stops at max_digits even when more digits follow, so the caller meets the extra digit where it
  // expects a separator: "2024-011-05" fails after month 01. The small limits also keep v from
  // overflowing.
  int digits = 0;
  int v = 0;
  while (*pos < s.size() && IsDigit(s[*pos]) && digits < max_digits) {
    v = v * 10 + (s[*pos] - '0');
    ++*pos;
    ++digits;
  }
  if (digits == 0) return false;
  *value = v;
  return true;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is lowered by 399 first to round down; yoe
  // is then 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0 for
  // March, 31 for April, 61 for May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool ParseInteger(std::string_view text, int64_t* seconds, std::string* why) {
  // text must not be empty, as its first character is read at once; ParseTimeStamp has ruled that
  // out.
  size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (start == text.size()) {
    *why = "not a number of seconds or a date";
    return false;
  }
  // With the digits checked here, from_chars can fail below only because the number does not fit
  // 64 bits, which is what that message relies on.
  for (size_t i = start; i < text.size(); ++i) {
    if (!IsDigit(text[i])) {
      *why = "not a number of seconds or a date";
      return false;
    }
  }
  // from_chars accepts a leading minus but not a plus, so only the plus is stepped over.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), *seconds);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    *why = "outside the 32-bit seconds range";
    return false;
  }
  return true;
}

// Takes the date, then optionally a space or T and HH:MM, then :SS, then Z. The shape is read
// first and the ranges are checked after it. Month, day and hour may have one digit; minute and
// second need two. A date alone means midnight.
bool ParseDate(std::string_view text, int64_t* seconds, std::string* why) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const auto fail = [&](const char* what) {
    *why = what;
    return false;
  };
  // After this check text[4] exists: ParseTimeStamp calls here only when it has seen a '-' or '.'
  // there.
  if (!ReadNumber(text, &pos, 4, &year) || pos != 4) return fail("year must have four digits");
  const char sep = text[pos];  // '-' or '.', checked by the caller
  ++pos;
  if (!ReadNumber(text, &pos, 2, &month)) return fail("month is missing");
  // The second separator must equal the first, so "2024-01.02" is refused.
  if (pos >= text.size() || text[pos] != sep) return fail("expected YYYY-MM-DD or YYYY.MM.DD");
  ++pos;
  if (!ReadNumber(text, &pos, 2, &day)) return fail("day is missing");
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return fail("unexpected text after the date");
    ++pos;
    if (!ReadNumber(text, &pos, 2, &hour)) return fail("hour is missing");
    if (pos >= text.size() || text[pos] != ':') return fail("expected HH:MM after the date");
    ++pos;
    size_t minute_start = pos;
    if (!ReadNumber(text, &pos, 2, &minute) || pos - minute_start != 2)
      return fail("minute must have two digits");
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      size_t second_start = pos;
      if (!ReadNumber(text, &pos, 2, &second) || pos - second_start != 2)
        return fail("second must have two digits");
    }
    // Z changes nothing, since the fields are counted as UTC anyway. An offset such as +02:00 ends
    // up as unexpected text.
    if (pos < text.size() && text[pos] == 'Z') ++pos;
    if (pos != text.size()) {
      if (text[pos] == '.' || text[pos] == ',') return fail("fractional seconds are not supported");
      return fail("unexpected text after the time of day");
    }
  }
  // The month must be checked before the day, because DaysInMonth uses it to index its table.
  if (month < 1 || month > 12) {
    *why = "month " + std::to_string(month) + " is out of range";
    return false;
  }
  if (day < 1 || day > DaysInMonth(year, month)) {
    *why = "day " + std::to_string(day) + " does not exist in " + std::to_string(year) + "-" +
           (month < 10 ? "0" : "") + std::to_string(month);
    return false;
  }
  if (hour > 23) return fail("hour is out of range");
  if (minute > 59) return fail("minute is out of range");
  if (second > 59) return fail("second is out of range");
  *seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

bool LooksLikeDate(std::string_view s) {
  // A field that already holds a blank or a T has its time of day, so it does not match and
  // SplitFields cannot join a second time to it.
  return s.size() >= 8 && IsDigit(s[0]) && IsDigit(s[1]) && IsDigit(s[2]) && IsDigit(s[3]) &&
         (s[4] == '-' || s[4] == '.') && s.find(' ') == std::string_view::npos &&
         s.find('T') == std::string_view::npos;
}

bool LooksLikeTimeOfDay(std::string_view s) {
  const size_t colon = s.find(':');
  // One or two characters may stand before the colon: "9:30" and "09:30" match, "123:4" does not.
  // The rest is left for ParseDate to judge.
  return colon != std::string_view::npos && colon > 0 && colon <= 2 && IsDigit(s[0]);
}

// True when the field reads as a time stamp or a number: such a line is data.
bool IsDataField(std::string_view field) {
  int64_t seconds;
  double value;
  std::string why;
  // Only success counts; the parsed results are dropped. A decimal comma is accepted whatever the
  // separator, so "1,5" marks a line as data.
  return ParseTimeStamp(field, &seconds, &why) || ParseValue(field, true, &value, &why);
}

// Folds ASCII letters only; other bytes, such as accented letters in UTF-8, must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsColumnNumber(const std::string& spec) {
  if (spec.empty()) return false;
  for (char c : spec) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// 0-based index of a column spec, or -1 with *error set.
long ResolveColumn(const std::string& spec, const std::vector<std::string>* header,
                   std::string* error) {
  // A spec of digits alone is taken as a position, not looked up as a name: "2" gives index 1.
  if (IsColumnNumber(spec)) {
    long n = 0;
    auto [ptr, ec] = std::from_chars(spec.data(), spec.data() + spec.size(), n);
    if (ec != std::errc() || n < 1 || n > 100000) {
      *error = "column " + spec + " does not exist (columns count from 1)";
      return -1;
    }
    return n - 1;
  }
  if (header == nullptr) {
    *error = "column " + Quote(spec) + " is a name, but the input has no header line";
    return -1;
  }
  // An exact match anywhere wins over one that differs in case, so with columns "Time" and "time"
  // each spelling finds its own. Among equal names the leftmost is taken.
  for (size_t i = 0; i < header->size(); ++i) {
    if ((*header)[i] == spec) return static_cast<long>(i);
  }
  for (size_t i = 0; i < header->size(); ++i) {
    if (EqualNoCase((*header)[i], spec)) return static_cast<long>(i);
  }
  std::string names;
  for (const std::string& name : *header) names += (names.empty() ? "" : ", ") + Shown(name);
  *error = "no column named " + Quote(spec) + " in the header (" + names + ")";
  return -1;
}

}  // namespace

// Wants two specs around exactly one comma, such as "time,close" or "1,5". An empty text succeeds
// and keeps the columns read already has; a refused one leaves them unchanged too.
bool ParseColumns(const std::string& text, ReadOptions* read) {
  if (text.empty()) return true;
  const size_t comma = text.find(',');
  if (comma == std::string::npos || comma == 0 || comma + 1 == text.size() ||
      text.find(',', comma + 1) != std::string::npos) {
    return false;
  }
  read->time_column = text.substr(0, comma);
  read->value_column = text.substr(comma + 1);
  return true;
}

// With restamp above 0 the given times are replaced: 60 with offset 1000 gives 1000, 1060, 1120.
// Otherwise only the offset is added. The array is changed in place, so on failure the times
// before the refused sample are already new.
bool Restamp(int32_t restamp, int32_t offset, int64_t* times, size_t count, std::string* why) {
  // Past 2^33 no offset brings a time back into 32 bits (and i x restamp
  // cannot overflow).
  constexpr int64_t kBeyond = int64_t{1} << 33;
  for (size_t i = 0; i < count; ++i) {
    int64_t time = times[i];
    if (restamp > 0) {
      const auto index = static_cast<int64_t>(i);
      // Comparing with the quotient tells whether the product would pass the limit without
      // computing it; index 0 is kept out of the division.
      time = index > 0 && restamp > kBeyond / index ? kBeyond : index * restamp;
    }
    time += offset;
    if (time < INT32_MIN || time > INT32_MAX) {
      *why = "sample " + std::to_string(i + 1) + " would be stamped " + std::to_string(time) +
             ", outside the model's 32-bit times: " +
             (restamp > 0 ? "give fewer seconds" : "restamp the series or shift it otherwise");
      return false;
    }
    times[i] = time;
  }
  return true;
}

char DetectSeparator(std::string_view line) {
  // A tab in a blank-separated line would be ambiguous; a line with tabs
  // and no other separator is taken as tab-separated.
  if (line.find('\t') != std::string_view::npos) return '\t';
  // The semicolon goes before the comma because the comma may then be a decimal one:
  // "1700000000;1,5" is two fields, not split at 1.
  if (line.find(';') != std::string_view::npos) return ';';
  if (line.find(',') != std::string_view::npos) return ',';
  return ' ';
}

std::vector<std::string> SplitFields(std::string_view line, char separator) {
  std::vector<std::string> fields;
  // Here a run of blanks is one break, so no field is empty. With the other separators each one
  // counts, and "a,,b" has three fields.
  if (separator == ' ') {
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && (IsBlank(line[i]) || line[i] == '\r')) ++i;
      if (i >= line.size()) break;
      size_t start = i;
      while (i < line.size() && !IsBlank(line[i]) && line[i] != '\r') ++i;
      std::string field(line.substr(start, i - start));
      // The blank inside a date with time also separates columns, so the two parts are put back
      // together: "2024-01-02 09:30 1.5" gives two fields, not three.
      if (!fields.empty() && LooksLikeDate(fields.back()) && LooksLikeTimeOfDay(field)) {
        fields.back() += " " + field;
      } else {
        fields.push_back(field);
      }
    }
    return fields;
  }
  size_t i = 0;
  // Each pass takes one field and leaves i on the separator after it or at the end of the line.
  // Blanks before a field are skipped so that an opening quote is found behind them, but a tab
  // that is the separator must stay, or an empty field would vanish.
  while (true) {
    while (i < line.size() && IsBlank(line[i]) && line[i] != separator) ++i;
    std::string field;
    if (i < line.size() && line[i] == '"') {
      ++i;
      // Separators inside quotes are plain text. Without a closing quote the field runs to the end
      // of the line, since a field cannot continue on the next one.
      while (i < line.size()) {
        if (line[i] == '"') {
          // A doubled quote stands for one quote character and does not close the field.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      // Anything between the closing quote and the separator is kept.
      size_t end = line.find(separator, i);
      if (end == std::string_view::npos) end = line.size();
      field += std::string(Trim(line.substr(i, end - i)));
      i = end;
    } else {
      size_t end = line.find(separator, i);
      if (end == std::string_view::npos) end = line.size();
      field = std::string(Trim(line.substr(i, end - i)));
      i = end;
    }
    fields.push_back(field);
    // Tested before the separator is stepped over, so a separator at the very end brings one more
    // pass and an empty last field: "a," gives "a" and "".
    if (i >= line.size()) break;
    ++i;  // the separator
  }
  return fields;
}

bool ParseTimeStamp(std::string_view text, int64_t* seconds, std::string* why) {
  text = Trim(text);
  if (text.empty()) {
    *why = "empty";
    return false;
  }
  // A whole number cannot have '-' or '.' as its fifth character, so such a text goes to
  // ParseDate, whose messages name the part of the date that is wrong.
  if (text.size() >= 5 && IsDigit(text[0]) && (text[4] == '-' || text[4] == '.'))
    return ParseDate(text, seconds, why);
  return ParseInteger(text, seconds, why);
}

bool ParseTime32(std::string_view text, int32_t* seconds, std::string* why) {
  int64_t wide = 0;
  if (!ParseTimeStamp(text, &wide, why)) return false;
  // The limits are 1901-12-13 20:45:52 and 2038-01-19 03:14:07; a date outside them parses well in
  // 64 bits and is refused here.
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    *why = "outside the 32-bit seconds range (" +
           FormatTimeStamp(std::numeric_limits<int32_t>::min()) + " to " +
           FormatTimeStamp(std::numeric_limits<int32_t>::max()) + " UTC)";
    return false;
  }
  *seconds = static_cast<int32_t>(wide);
  return true;
}

bool ParseValue(std::string_view text, bool comma_decimal, double* value, std::string* why) {
  text = Trim(text);
  if (text.empty()) {
    *why = "empty";
    return false;
  }
  std::string buf(text);
  // A comma becomes the decimal point only when it is alone: "1,5" is 1.5 and "1,234" is 1.234,
  // while "1,234.5" and "1,234,567" are left as they are and refused below as not a number.
  if (comma_decimal && buf.find('.') == std::string::npos) {
    const size_t comma = buf.find(',');
    if (comma != std::string::npos && buf.find(',', comma + 1) == std::string::npos)
      buf[comma] = '.';
  }
  const char* first = buf.data();
  const char* last = buf.data() + buf.size();
  // from_chars takes no leading plus.
  if (*first == '+') ++first;
  // from_chars reads "nan" and "inf" too, and needs a digit or a point to start.
  if (first == last || !(IsDigit(*first) || *first == '.' || *first == '-')) {
    *why = "not a number";
    return false;
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // A number such as 1e999 is well formed but does not fit, so it gets its own message before the
  // general test.
  if (ec == std::errc::result_out_of_range) {
    *why = "out of the range of a double";
    return false;
  }
  // Text left after the number, as in "1.5x", makes the whole field bad rather than being ignored.
  if (ec != std::errc() || ptr != last) {
    *why = "not a number";
    return false;
  }
  // "-inf" and "-nan" pass the first-character test by their minus sign and are stopped here.
  if (!std::isfinite(v)) {
    *why = "not a finite number";
    return false;
  }
  *value = v;
  return true;
}

LineParser::LineParser(const ReadOptions& options) : options_(options) {}

// Blank, comment and header lines give kSkip. The text for kBad has no line number, so the caller
// adds Where(); the text for kFatal is complete as it is. The sample counts only with kSample: on
// kBad its time may already be set.
LineParser::Kind LineParser::Parse(std::string_view line, Sample* sample, std::string* problem) {
  // Skipped lines count too, so that messages give the line's place in the input.
  ++line_no_;
  if (line_no_ == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.remove_prefix(3);  // UTF-8 BOM
  // Without a byte order mark, UTF-16 that starts with an ASCII character has its first NUL at
  // index 0 (big-endian) or 1 (little-endian); hence the test for an index below 2.
  if (line.find('\0') != std::string_view::npos) {
    // No text of ours holds a NUL; UTF-16 has one in every ASCII character.
    const bool utf16 = line_no_ == 1 && (line.compare(0, 2, "\xFF\xFE") == 0 ||
                                         line.compare(0, 2, "\xFE\xFF") == 0 ||
                                         line.find('\0') < 2);
    *problem = utf16 ? "UTF-16 text: save it as UTF-8 (or ASCII)"
                     : Where() + "not a text file (it holds NUL bytes)";
    return Kind::kFatal;
  }
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == '#') return Kind::kSkip;
  // Counts the header and bad lines as well, so ReadSeries can tell an input without content from
  // one without usable rows.
  ++content_lines_;

  // DetectSeparator does not return 0, so this block settles the layout on the first content line
  // and is passed over from then on.
  if (separator_ == 0) {
    separator_ = DetectSeparator(trimmed);
    std::vector<std::string> first = SplitFields(trimmed, separator_);
    // A header is a line without a single time stamp or number in it.
    bool header = true;
    // One field that reads as a number or time is enough to make the line data, even a column name
    // such as "2024".
    for (const std::string& field : first) {
      if (IsDataField(field)) header = false;
    }
    std::string column_error;
    // Without a header a null pointer is passed, and ResolveColumn then accepts positions only.
    time_index_ = ResolveColumn(options_.time_column, header ? &first : nullptr, &column_error);
    if (time_index_ >= 0)
      value_index_ = ResolveColumn(options_.value_column, header ? &first : nullptr, &column_error);
    // The value column is not looked up once the time column has failed, so column_error still
    // speaks of the first problem.
    if (time_index_ < 0 || value_index_ < 0) {
      *problem = (header ? Where() : std::string()) + column_error;
      return Kind::kFatal;
    }
    // Without a header this same line already holds data, so it goes on to be parsed below.
    if (header) {
      has_header_ = true;
      header_ = std::move(first);
      return Kind::kSkip;
    }
  }

  const std::vector<std::string> fields = SplitFields(trimmed, separator_);
  // Fields beyond the further of the two columns are ignored: time in column 1 and value in column
  // 5 need 5 fields, and a line with 8 is fine.
  const long needed = (time_index_ > value_index_ ? time_index_ : value_index_) + 1;
  // The field count must be tested before either index is used. A decimal comma is allowed unless
  // the comma separates the fields.
  std::string why;
  if (static_cast<long>(fields.size()) < needed) {
    *problem = "has " + std::to_string(fields.size()) + " field" +
               (fields.size() == 1 ? "" : "s") + ", needs at least " + std::to_string(needed);
  } else if (!ParseTime32(fields[time_index_], &sample->time, &why)) {
    *problem = "time " + Quote(fields[time_index_]) + ": " + why;
  } else if (!ParseValue(fields[value_index_], separator_ != ',', &sample->value, &why)) {
    *problem = "value " + Quote(fields[value_index_]) + ": " + why;
  } else {
    return Kind::kSample;
  }
  return Kind::kBad;
}

std::string LineParser::Where() const { return "line " + std::to_string(line_no_) + ": "; }

// Starts by emptying out; when it fails, out may hold the samples read up to then.
bool ReadSeries(std::istream& in, const ReadOptions& options, Series* out, std::string* error) {
  *out = Series();
  LineParser parser(options);
  std::string line;
  while (std::getline(in, line)) {
    Sample sample{};
    std::string problem;
    switch (parser.Parse(line, &sample, &problem)) {
      case LineParser::Kind::kSample:
        // A repeat or step back is noted, not refused; the sample is kept in input order. Each
        // time is compared with the one just before it, not with the latest so far: of 10, 5, 7
        // only the 5 is noted.
        if (!out->samples.empty() && RepeatsOrGoesBack(out->samples.back().time, sample.time)) {
          const TimeStep step{out->samples.size(), parser.line_number()};
          if (out->first_repeat_or_back.line == 0) out->first_repeat_or_back = step;
          if (out->first_back.line == 0 && sample.time < out->samples.back().time)
            out->first_back = step;
        }
        out->samples.push_back(sample);
        break;
      case LineParser::Kind::kSkip:
        break;
      case LineParser::Kind::kBad:
        if (!options.skip_bad) {
          *error = parser.Where() + problem;
          return false;
        }
        out->bad.push_back({parser.line_number(), problem});
        break;
      // A fatal problem ends the reading even with skip_bad, since it concerns the whole input or
      // its layout.
      case LineParser::Kind::kFatal:
        *error = problem;
        return false;
    }
  }
  out->has_header = parser.has_header();
  out->header = parser.header();
  // getline ends the loop both at the end of the input and on a read error. This must come before
  // the test for no samples, or a failed read could be reported as an empty input.
  if (in.bad()) {
    *error = "read error after line " + std::to_string(parser.line_number());
    return false;
  }
  if (out->samples.empty()) {
    // An input of only blank and comment lines counts as empty too. In the last case no line was
    // bad, so the content seen can only have been the header.
    if (parser.content_lines() == 0) {
      *error = "the input is empty";
    } else if (!out->bad.empty()) {
      *error = "no usable data rows (" + std::to_string(out->bad.size()) + " bad lines skipped)";
    } else {
      *error = "the input has a header line but no data rows";
    }
    return false;
  }
  return true;
}

std::string FormatTimeStamp(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest, which is
  // moved into the day before: -1 becomes day -1 with 86399 seconds, 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01.
  const int64_t z = days + 719468;
  // The reverse of DaysFromCivil, with the same eras and March-based years; the two must keep the
  // same constants.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year of the era. The last term keeps
  // the era's final day, doe 146096, in year 399 instead of 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which fall in the next
  // calendar year; that is the 1 added below.
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

std::string TimeOrderWarning(const Series& series) {
  const TimeStep& step = series.first_repeat_or_back;
  if (step.line == 0) return std::string();
  // The noted index is that of the later sample of the pair, so the one before it gives the
  // earlier time.
  return TimeOrderWarning(step.sample, series.samples[step.sample - 1].time,
                          series.samples[step.sample].time);
}

std::string TimeOrderWarning(size_t sample, int32_t before, int32_t time) {
  // sample is an index from 0 but is shown counted from 1: index 4 reads "sample 5".
  return std::string("time stamps ") + (time == before ? "repeat" : "go backwards") +
         " at sample " + std::to_string(sample + 1) + " (" + FormatTimeStamp(before) +
         " then " + FormatTimeStamp(time) + "); samples are replayed in input order";
}

std::string TimeOrderRefusal(const Series& series) {
  // Looks at first_back only, so repeated times are not refused. An empty string means the order
  // holds.
  const TimeStep& step = series.first_back;
  if (step.line == 0) return std::string();
  return "line " + std::to_string(step.line) + ": time " +
         std::to_string(series.samples[step.sample].time) +
         " is earlier than the time before it (" +
         std::to_string(series.samples[step.sample - 1].time) +
         "): the samples must be in time order";
}

}  // namespace series
