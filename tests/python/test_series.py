"""zodororov.read_series reads what zodororov-replay reads, and refuses what it refuses."""

import os
import subprocess
import tempfile
import unittest
import warnings

import numpy as np

from zodororov.series import SeriesError, SeriesWarning, parse_series

TOOL = os.environ.get("ZODOROROV_REPLAY_EXE")

# (what, text, columns)
READABLE = [
    ("commas and a header", "date,close\n1991-07-01,1628.75\n1991-07-02,1613.63\n", None),
    ("seconds, no header, comments and blank lines",
     "# a comment\n\n86400,1\n172800,-2.5e3\n", None),
    ("semicolons with decimal commas", "t;v\n1970-01-02;1,5\n1970-01-03;2,25\n", None),
    ("tabs, a date-time and a trailing Z", "1970-01-02T10:00Z\t3\n1970-01-02 10:00:30\t4\n", None),
    ("blanks with a date and its time", "1970.01.02 10:00 5\n1970.01.02 10:01:02 6\n", None),
    ("quoted fields", '"time","value"\n"100","1.5"\n"200", "2"\n', None),
    ("columns by name", "open,Date,Close\n1,1970-01-05,7\n2,1970-01-06,8\n", "date,CLOSE"),
    ("columns by number", "a 1970-01-05 x 9\nb 1970-01-06 y 10\n", "2,4"),
    ("a BOM and CRLF", "\ufefftime,value\r\n60,1\r\n120,2\r\n", None),
]
REFUSED = [
    ("a day that does not exist", "2023-02-29,1\n"),
    ("a value that is not finite", "60,nan\n"),
    ("a time past 2038", "2038-01-20,1\n"),
    ("too few fields", "time,value\n60\n"),
    ("no data rows", "time,value\n"),
    ("nothing at all", ""),
    ("a column that is not there", "a,b\n60,1\n"),
    ("UTF-16", "time,value\n60,1\n".encode("utf-16")),
    ("NUL bytes", b"60,1\n120,\x002\n"),
]


def run_tool(data, columns=None, extra=()):
    """zodororov-replay on the data: (exit code, its (time, value) columns or
    None, its messages with the path replaced by "in")."""
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "series.csv")
        with open(path, "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)
        command = [TOOL, "--quiet", path, "--out", os.path.join(directory, "out.csv")]
        if columns:
            command += ["--columns", columns]
        command += list(extra)
        done = subprocess.run(command, capture_output=True, text=True)
        messages = done.stderr.replace(path, "in").replace("zodororov-replay: ", "")
        if done.returncode != 0:
            return done.returncode, None, messages
        data = np.loadtxt(os.path.join(directory, "out.csv"), delimiter=",", skiprows=1,
                          ndmin=2)
        return 0, (data[:, 0].astype(np.int64), data[:, 1]), messages


@unittest.skipUnless(TOOL, "the replay tool is not built")
class SameAsTheReplayToolTest(unittest.TestCase):
    def test_readable_inputs(self):
        for what, text, columns in READABLE:
            with self.subTest(what):
                times, values = parse_series(text, columns)
                code, want, _ = run_tool(text, columns)
                self.assertEqual(code, 0, "the replay tool refused it")
                np.testing.assert_array_equal(times, want[0])
                np.testing.assert_array_equal(values, want[1])

    def test_refusals_are_the_tools_in_its_words(self):
        for what, data in REFUSED:
            with self.subTest(what):
                code, _, messages = run_tool(data, "1,2" if "column" not in what else "1,time")
                self.assertEqual(code, 1)
                with self.assertRaises(SeriesError) as caught:
                    parse_series(data, None if "column" not in what else "1,time", name="in")
                self.assertEqual(str(caught.exception) + "\n", messages)

    def test_time_stamps_that_go_back_are_warned_as_the_tool_warns(self):
        for text in ("60,1\n120,2\n60,3\n", "60,1\n60,2\n"):
            with self.subTest(text):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    parse_series(text, name="in")
                self.assertEqual([w.category for w in caught], [SeriesWarning])
                code, _, messages = run_tool(text)
                self.assertEqual(code, 0)
                self.assertEqual(messages, str(caught[0].message).replace(
                    "in: ", "in: warning: ", 1) + "\n")

    def test_columns_that_are_not_two_are_refused_by_every_reader(self):
        import io

        import zodororov

        for bad in ["1", "1,", ",2", "1,2,3", ","]:
            with self.subTest(bad):
                code, _, messages = run_tool("60,1\n", bad)
                self.assertEqual(code, 2)
                self.assertIn("expected two columns as T,V", messages)
                for read in (lambda: parse_series("60,1\n", bad),
                             lambda: zodororov.follow(io.StringIO("60,1\n"), model, columns=bad)):
                    with zodororov.Model(2) as model:
                        with self.assertRaisesRegex(SeriesError, "columns must be given as T,V"):
                            read()

    def test_restamping_is_the_tools(self):
        from zodororov.tuning.stamps import restamped

        text = "".join("%d,1\n" % (1000 + 7 * i) for i in range(4))
        for restamp, offset, refused in ((60, 5, False), (0, -999, False), (2**30, 0, True),
                                         (0, 2**31 - 1010, True)):
            with self.subTest(restamp=restamp, offset=offset):
                code, got, messages = run_tool(text, extra=["--restamp", str(restamp)] * (
                    restamp > 0) + ["--time-offset", str(offset)])
                times = parse_series(text)[0]
                if refused:
                    self.assertEqual(code, 1)
                    with self.assertRaises(ValueError) as caught:
                        restamped(times, restamp, offset)
                    self.assertEqual("in: %s\n" % caught.exception, messages)
                else:
                    self.assertEqual(code, 0, messages)
                    np.testing.assert_array_equal(restamped(times, restamp, offset), got[0])

    def test_a_replay_csv_is_no_series(self):
        with self.assertRaisesRegex(SeriesError, "a CSV written by zodororov-replay"):
            parse_series("time,value,update,h1_armed_up_sum\n60,1,0,0\n")

    def test_a_refusal_names_the_line_and_the_reason(self):
        with self.assertRaisesRegex(SeriesError, r"in: line 3: value 'x': not a number"):
            parse_series("t,v\n60,1\n120,x\n", name="in")


if __name__ == "__main__":
    unittest.main()
