#!/usr/bin/env python3
"""The layer check on a small tree of its own: a source that includes a
forbidden header, directly or through an allowed one, fails it; allowed
headers and headers outside the tree pass.

Usage: layer_check_test.py PATH/TO/CheckLayers.py COMPILER
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
COMPILER = None


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="glyphmill-layers-")
        self.root = self.tmp.name
        self.files = {
            "host/PIExport.h": "#pragma once\n",
            "win32/Win32Api.h": "#pragma once\n#include <cstdint>\n",
            "convert/RowConversion.h": "#pragma once\n",
            "host-library/include/gmhost/Host.h": "#pragma once\n#include \"host/PIExport.h\"\n",
            "cli/uses-interface.cpp": "#include \"host/PIExport.h\"\n#include \"win32/Win32Api.h\"\n",
            "cli/uses-module.cpp": "#include \"convert/RowConversion.h\"\n",
            "cli/through-host.cpp": "#include \"gmhost/Host.h\"\n",
            "text/uses-host-library.cpp": "#include \"host-library/include/gmhost/Host.h\"\n",
        }
        for name, text in self.files.items():
            path = os.path.join(self.root, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        entries = []
        for name in self.files:
            if name.endswith(".cpp"):
                entries.append({"directory": self.root, "file": name,
                                "command": "%s -I%s -I%s/host-library/include -o %s.o -c %s" %
                                           (COMPILER, self.root, self.root, name, name)})
        self.commands = os.path.join(self.root, "compile_commands.json")
        with open(self.commands, "w") as f:
            json.dump(entries, f)

    def tearDown(self):
        self.tmp.cleanup()

    def check(self, sources, forbid, allow=()):
        stamp = os.path.join(self.root, "stamp")
        if os.path.exists(stamp):
            os.remove(stamp)
        result = subprocess.run([sys.executable, SCRIPT, "--rule", "test", "--source-root", self.root,
                                 "--compile-commands", self.commands, "--forbid", *forbid, "--allow", *allow,
                                 "--target", "t", self.root, "|".join(sources), "--stamp", stamp],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode == 0, os.path.exists(stamp), result.stderr)
        return result

    def test_the_command_may_use_only_the_shared_interface(self):
        parts = ["host/", "convert/", "text/"]
        interface = ["host/PIExport.h", "win32/Win32Api.h"]
        self.assertEqual(self.check(["cli/uses-interface.cpp", "cli/through-host.cpp"], parts, interface).returncode, 0)
        failed = self.check(["cli/uses-interface.cpp", "cli/uses-module.cpp"], parts, interface)
        self.assertEqual(failed.returncode, 1)
        self.assertIn("cli/uses-module.cpp uses convert/RowConversion.h", failed.stderr)
        self.assertNotIn("uses-interface", failed.stderr)

    def test_the_module_may_not_reach_the_host_library_by_any_path(self):
        failed = self.check(["text/uses-host-library.cpp"], ["host-library/", "cli/"])
        self.assertEqual(failed.returncode, 1)
        self.assertIn("text/uses-host-library.cpp uses host-library/include/gmhost/Host.h", failed.stderr)

    def test_a_source_without_a_compile_command_fails(self):
        failed = self.check(["text/missing.cpp"], ["cli/"])
        self.assertEqual(failed.returncode, 1)
        self.assertIn("no compile command", failed.stderr)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    COMPILER = sys.argv.pop(1)
    unittest.main(verbosity=2)
