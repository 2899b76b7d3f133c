"""The Python constants are those of the public C header: every numeric
#define and enumerator ZODOROROV_<NAME> of zodororov.h, and every output type
of its ZODOROROV_OUTPUTS list, is <NAME> in the package and in the ctypes
module, with the same value."""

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


def header_outputs(text):
    """The NAMEs of the header's X(NAME, meaning) output list, in order."""
    body = re.search(r"#\s*define\s+ZODOROROV_OUTPUTS\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
    return re.findall(r"X\((\w+),", body.group(1))


@unittest.skipUnless(HEADER, "the header's path is not set")
class HeaderConstantsTest(unittest.TestCase):
    def test_every_header_constant_has_the_same_value_in_python(self):
        with open(HEADER) as f:
            text = f.read()
        constants = header_constants(text)
        outputs = header_outputs(text)
        self.assertGreaterEqual(len(outputs), 8)
        constants.update({name: kind for kind, name in enumerate(outputs)})
        constants["OUTPUT_COUNT"] = len(outputs)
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
            self.assertEqual(module.OUTPUT_NAMES, tuple(name.lower() for name in outputs))


if __name__ == "__main__":
    unittest.main()
