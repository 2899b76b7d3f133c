// The series reader: which time stamps, values and files it takes, which it
// refuses, and with what message.
#include "series_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

namespace {

// Table-driven checks of the series namespace, working up from single time stamps and values,
// through splitting a line, to whole inputs read from a string stream. The parsers return a bool,
// hand the result back through a pointer and put the reason for a refusal in a string. The tests
// follow that split: results are compared for accepted input, and a fragment of the reason is
// looked for in refused input. ReadSeries reports the same reasons with the line number and the
// offending text in front, so a reworded reason can break both the parser rows and the file rows.
struct TimeCase {
  const char* text;
  bool ok;
  int64_t seconds;      // when ok
  const char* message;  // part of the reason when refused
};

TEST(SeriesReaderTest, TimeStampForms) {
  // Date rows can be checked by hand: 2000-02-29 begins at 951782400, and 12:34 adds 12 * 3600 +
  // 34 * 60 = 45240, giving 951827640. The last row has twenty digits, too many even for int64_t,
  // yet the 32-bit reason is expected.
  const TimeCase cases[] = {
      {"0", true, 0, ""},
      {"1700000000", true, 1700000000, ""},
      {"-86400", true, -86400, ""},
      {"+60", true, 60, ""},
      {"1970-01-02", true, 86400, ""},
      {"1991-07-01", true, 678326400, ""},
      {"2000-02-29 12:34", true, 951827640, ""},
      {"2000-02-29T12:34:56", true, 951827696, ""},
      {"2000-02-29T12:34:56Z", true, 951827696, ""},
      {"2000.02.29 12:34:56", true, 951827696, ""},
      {"2000.02.29", true, 951782400, ""},
      {"2024-1-5 9:05", true, 1704445500, ""},
      {"1969-12-31 23:59:59", true, -1, ""},
      {"", false, 0, "empty"},
      {"12a", false, 0, "not a number of seconds or a date"},
      {"1.5", false, 0, "not a number of seconds or a date"},
      {"-", false, 0, "not a number of seconds or a date"},
      {"2023-02-29", false, 0, "day 29 does not exist in 2023-02"},
      {"1900-02-29", false, 0, "day 29 does not exist"},
      {"2024-13-01", false, 0, "month 13 is out of range"},
      {"2024-00-10", false, 0, "month 0 is out of range"},
      {"2024-04-31", false, 0, "day 31 does not exist"},
      {"2024-01-01 24:00", false, 0, "hour is out of range"},
      {"2024-01-01 12:60", false, 0, "minute is out of range"},
      {"2024-01-01 12:00:60", false, 0, "second is out of range"},
      {"2024-01-01 12:5", false, 0, "minute must have two digits"},
      {"2024-01-01 12", false, 0, "expected HH:MM"},
      {"2024-01-01 12:00:00.5", false, 0, "fractional seconds"},
      {"2024-01.01", false, 0, "expected YYYY-MM-DD"},
      {"2024-01-01x", false, 0, "unexpected text after the date"},
      {"2024-01-01 12:00 UTC", false, 0, "unexpected text after the time of day"},
      {"99999999999999999999", false, 0, "outside the 32-bit seconds range"},
  };
  for (const TimeCase& c : cases) {
    // No row expects 12345, so a parser that returned true without storing a result would fail the
    // comparison below.
    int64_t seconds = 12345;
    std::string why;
    const bool ok = series::ParseTimeStamp(c.text, &seconds, &why);
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "': " << why;
    // A mismatch between ok and c.ok has already been reported above; asking for both keeps it
    // from causing a second, misleading failure.
    if (c.ok && ok) {
      EXPECT_EQ(seconds, c.seconds) << c.text;
    }
    if (!c.ok && !ok) {
      // Only a fragment has to occur, so the text around it may change without touching the table.
      EXPECT_NE(why.find(c.message), std::string::npos) << "'" << c.text << "': " << why;
    }
  }
}

TEST(SeriesReaderTest, ThirtyTwoBitRange) {
  // Both ends of int32_t are tried as a number and as a date, each with its neighbour just
  // outside: 2147483647 is 2038-01-19 03:14:07, and -2147483648 is 1901-12-13 20:45:52.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2147483647", true},          {"2147483648", false},          {"-2147483648", true},
      {"-2147483649", false},        {"2038-01-19 03:14:07", true},  {"2038-01-19 03:14:08", false},
      {"1901-12-13 20:45:52", true}, {"1901-12-13 20:45:51", false}, {"2100-01-01", false},
      {"1800-01-01", false},
  };
  for (const auto& c : cases) {
    int32_t seconds = 0;
    std::string why;
    EXPECT_EQ(series::ParseTime32(c.text, &seconds, &why), c.ok) << c.text << ": " << why;
    if (!c.ok) {
      EXPECT_NE(why.find("outside the 32-bit seconds range"), std::string::npos) << why;
    }
  }
}

TEST(SeriesReaderTest, ValueForms) {
  // With comma_decimal the comma is the decimal point and never groups thousands: "1628,75" gives
  // 1628.75, but "1,628.75" is refused. Text such as "1e999", beyond the largest double, is
  // refused rather than turned into infinity.
  const struct {
    const char* text;
    bool comma_decimal;
    bool ok;
    double value;
  } cases[] = {
      {"1628.75", false, true, 1628.75},
      {" -3e-2 ", false, true, -0.03},
      {"+7", false, true, 7},
      {".5", false, true, 0.5},
      {"0.1", false, true, 0.1},
      {"1628,75", true, true, 1628.75},
      {"1628,75", false, false, 0},
      {"1,628.75", true, false, 0},
      {"1,2,3", true, false, 0},
      {"", false, false, 0},
      {"abc", false, false, 0},
      {"12abc", false, false, 0},
      {"nan", false, false, 0},
      {"-nan", false, false, 0},
      {"inf", false, false, 0},
      {"-infinity", false, false, 0},
      {"1e999", false, false, 0},
      {"0x10", false, false, 0},
      {"1.5.2", false, false, 0},
  };
  for (const auto& c : cases) {
    double value = -1;
    std::string why;
    const bool ok = series::ParseValue(c.text, c.comma_decimal, &value, &why);
    EXPECT_EQ(ok, c.ok) << "'" << c.text << "': " << why;
    if (c.ok && ok) {
      // This comparison is exact, with no tolerance: "0.1" must give the very double that the
      // literal 0.1 does.
      EXPECT_EQ(value, c.value) << c.text;
    }
    // This tests ok, not c.ok, so even an unexpected refusal has to give a reason.
    if (!ok) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(SeriesReaderTest, SeparatorsAndFields) {
  using Fields = std::vector<std::string>;
  EXPECT_EQ(series::DetectSeparator("a,b"), ',');
  // The semicolon wins over the comma, which leaves "b,5" whole as a number with a decimal comma.
  // In the next line a tab wins over a semicolon in the same way.
  EXPECT_EQ(series::DetectSeparator("a;b,5"), ';');
  EXPECT_EQ(series::DetectSeparator("a\tb;c"), '\t');
  EXPECT_EQ(series::DetectSeparator("a  b"), ' ');
  // Blanks around a field are trimmed, but an empty field between two commas is kept, so later
  // columns don't shift.
  EXPECT_EQ(series::SplitFields(" a , b ,,c", ','), (Fields{"a", "b", "", "c"}));
  // Inside quotes a comma does not split, and a doubled quote stands for one.
  EXPECT_EQ(series::SplitFields("\"x,y\",\"say \"\"hi\"\"\",3", ','),
            (Fields{"x,y", "say \"hi\"", "3"}));
  EXPECT_EQ(series::SplitFields("1;2,5", ';'), (Fields{"1", "2,5"}));
  // Blank-separated: a date and a time of day form one field.
  EXPECT_EQ(series::SplitFields("  2024-01-02 10:00:00   1.5 7 ", ' '),
            (Fields{"2024-01-02 10:00:00", "1.5", "7"}));
  EXPECT_EQ(series::SplitFields("2024.01.02 10:00 1.5", ' '), (Fields{"2024.01.02 10:00", "1.5"}));
  // A plain number of seconds is not a date, so the field after it is not joined to it.
  EXPECT_EQ(series::SplitFields("100 1.5", ' '), (Fields{"100", "1.5"}));
}

struct FileCase {
  const char* name;
  const char* text;
  // Both columns are given as text: either a number counted from 1 or a header name. The row
  // asking for "close" finds "Close", so case does not matter there.
  const char* time_column;
  const char* value_column;
  bool ok;
  std::vector<series::Sample> samples;  // when ok
  const char* error;                    // part of the message when refused
};

TEST(SeriesReaderTest, Files) {
  const FileCase cases[] = {
      {"plain two columns", "60,1.5\n120,2\n", "1", "2", true, {{60, 1.5}, {120, 2}}, ""},
      {"header, CRLF and BOM",
       "\xEF\xBB\xBFtime,value\r\n60,1.5\r\n",
       "1",
       "2",
       true,
       {{60, 1.5}},
       ""},
      {"semicolons with decimal commas",
       "Date;Close\n1970-01-01 00:01;1,5\n",
       "1",
       "2",
       true,
       {{60, 1.5}},
       ""},
      {"tabs", "60\t1\n120\t2\n", "1", "2", true, {{60, 1}, {120, 2}}, ""},
      {"blanks with date-times",
       "1970-01-01 00:01 1.5\n1970-01-01 00:02:00 2\n",
       "1",
       "2",
       true,
       {{60, 1.5}, {120, 2}},
       ""},
      {"blank lines and comments",
       "# a series\n\n60,1\n\n# more\n120,2\n",
       "1",
       "2",
       true,
       {{60, 1}, {120, 2}},
       ""},
      {"columns by number", "60,9,8,7,1.25\n", "1", "5", true, {{60, 1.25}}, ""},
      {"columns by name",
       "Date,Open,High,Low,Close\n1970-01-02,1,2,0.5,1.5\n",
       "Date",
       "close",
       true,
       {{86400, 1.5}},
       ""},
      {"value column before time", "1.5,60\n", "2", "1", true, {{60, 1.5}}, ""},
      {"empty input", "", "1", "2", false, {}, "the input is empty"},
      {"only blank lines and comments",
       "\n# nothing\n\n",
       "1",
       "2",
       false,
       {},
       "the input is empty"},
      {"header only", "time,value\n", "1", "2", false, {}, "header line but no data rows"},
      {"bad number",
       "60,1\n120,1.2.3\n",
       "1",
       "2",
       false,
       {},
       "line 2: value '1.2.3': not a number"},
      {"bad date",
       "time,value\n2023-02-29,1\n",
       "1",
       "2",
       false,
       {},
       "line 2: time '2023-02-29': day 29 does not exist"},
      {"stamp out of range",
       "60,1\n\n2147483648,2\n",
       "1",
       "2",
       false,
       {},
       "line 3: time '2147483648': outside the 32-bit seconds range"},
      {"missing field",
       "60,1\n120\n",
       "1",
       "2",
       false,
       {},
       "line 2: has 1 field, needs at least 2"},
      {"column beyond the row",
       "60,1\n",
       "1",
       "3",
       false,
       {},
       "line 1: has 2 fields, needs at least 3"},
      {"unknown column name",
       "Date,Close\n60,1\n",
       "Date",
       "Volume",
       false,
       {},
       "line 1: no column named 'Volume' in the header (Date, Close)"},
      {"name without header", "60,1\n", "1", "Close", false, {}, "no header line"},
      {"column zero", "60,1\n", "0", "2", false, {}, "column 0 does not exist"},
      {"non-finite value", "60,nan\n", "1", "2", false, {}, "line 1: value 'nan'"},
  };
  for (const FileCase& c : cases) {
    // Adds the row's name to any failure below, since all rows fail at the same source lines.
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    series::ReadOptions options;
    options.time_column = c.time_column;
    options.value_column = c.value_column;
    series::Series data;
    std::string error;
    const bool ok = series::ReadSeries(in, options, &data, &error);
    EXPECT_EQ(ok, c.ok) << error;
    if (c.ok && ok) {
      // This must be an ASSERT: the loop runs to the expected size and would index past the end of
      // a shorter result. A failure here ends the whole test, so later rows do not run.
      ASSERT_EQ(data.samples.size(), c.samples.size());
      for (size_t i = 0; i < c.samples.size(); ++i) {
        EXPECT_EQ(data.samples[i].time, c.samples[i].time) << i;
        EXPECT_EQ(data.samples[i].value, c.samples[i].value) << i;
      }
    }
    if (!c.ok && !ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(SeriesReaderTest, SkipBadCountsAndKeepsTheRest) {
  std::istringstream in("t,v\n60,1\n120,x\n2099-01-01,3\n240,4\n");
  series::ReadOptions options;
  // The Files test leaves this unset, and there one bad row refuses the whole input.
  options.skip_bad = true;
  series::Series data;
  std::string error;
  ASSERT_TRUE(series::ReadSeries(in, options, &data, &error)) << error;
  // Of the four data rows, 60 and 240 stay; "x" is not a number, and 2099 lies beyond the 2038
  // limit.
  ASSERT_EQ(data.samples.size(), 2u);
  EXPECT_EQ(data.samples[1].time, 240);
  ASSERT_EQ(data.bad.size(), 2u);
  EXPECT_EQ(data.bad[0].line, 3);
  EXPECT_EQ(data.bad[1].line, 4);
  EXPECT_NE(data.bad[1].message.find("outside the 32-bit seconds range"), std::string::npos);

  // Skipping does not turn an input without a single good row into an empty success.
  std::istringstream all_bad("60,x\n120,y\n");
  EXPECT_FALSE(series::ReadSeries(all_bad, options, &data, &error));
  // data already listed two bad lines from the first read, yet the message must say 2 and not 4:
  // the count covers this read alone.
  EXPECT_NE(error.find("no usable data rows (2 bad lines skipped)"), std::string::npos) << error;
}

TEST(SeriesReaderTest, FormatTimeStampInvertsParsing) {
  // The values cover the epoch, one second before it, a leap day and both ends of the 32-bit
  // range.
  for (int64_t t :
       {int64_t{0}, int64_t{-1}, int64_t{951827696}, int64_t{INT32_MIN}, int64_t{INT32_MAX}}) {
    int64_t back = 0;
    std::string why;
    ASSERT_TRUE(series::ParseTimeStamp(series::FormatTimeStamp(t), &back, &why)) << why;
    EXPECT_EQ(back, t);
  }
  // The round trip would accept any form that ParseTimeStamp reads, even plain seconds; this pins
  // the exact text.
  EXPECT_EQ(series::FormatTimeStamp(INT32_MAX), "2038-01-19 03:14:07");
}

}  // namespace
