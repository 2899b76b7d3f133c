"""The Python constants are those of the public C header: every numeric
#define and enumerator ZODOROROV_<NAME> of zodororov.h is <NAME> in the package
and in the ctypes module, with the same value."""

import os
import re
import unittest

import zodororov
import zodororov_ctypes

HEADER = os.environ.get("ZODOROROV_HEADER")

NUMBER = r"\(?\s*(-?\s*[0-9][0-9.eE+-]*)[uUlL]*\s*\)?"


def header_constants(text):
    """{NAME: value} of `#define ZODOROROV_NAME <number>` and of the
    enumerators `ZODOROROV_NAME = <number>`."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    found = {}
    for name, value in re.findall(r"#\s*define\s+ZODOROROV_(\w+)\s+" + NUMBER + r"\s*$",
                                  text, flags=re.M):
        found[name] = value
    for name, value in re.findall(r"\bZODOROROV_(\w+)\s*=\s*" + NUMBER + r"\s*[,}]", text):
        found[name] = value
    return {name: float(value.replace(" ", "")) for name, value in found.items()}


@unittest.skipUnless(HEADER, "the header's path is not set")
class HeaderConstantsTest(unittest.TestCase):
    def test_every_header_constant_has_the_same_value_in_python(self):
        with open(HEADER) as f:
            constants = header_constants(f.read())
        # The parse must see the header's constants, or this test proves nothing.
        self.assertGreaterEqual(len(constants), 20)
        self.assertEqual(constants["FILE_SAVE_FAILED"], -112)
        self.assertEqual(constants["OUT_INDEX_HIGH"], -202.0)
        for module in (zodororov, zodororov_ctypes):
            for name, value in sorted(constants.items()):
                with self.subTest(module=module.__name__, name=name):
                    self.assertTrue(hasattr(module, name), "%s lacks %s" % (module.__name__, name))
                    self.assertEqual(getattr(module, name), value)
                    self.assertIn(name, module.__all__)


if __name__ == "__main__":
    unittest.main()
