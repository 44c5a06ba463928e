#!/usr/bin/env python3
"""The layer check, in two parts.

LayerCheck: the script on a small tree of its own: a source that includes a
forbidden header, directly or through an allowed one, fails it; allowed
headers and headers outside the tree pass.

BuildRules: the rules the build really checks (the layer-check/*.json files
cmake/LayerCheck.cmake writes), each on a source planted outside the tree
that includes one real header of the repository: every forbidden case fails
and names the header, every allowed one passes.

Usage: layer_check_test.py PATH/TO/CheckLayers.py COMPILER SOURCE_ROOT RULE_FOLDER
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
COMPILER = None
SOURCE_ROOT = None
RULE_FOLDER = None


def run_check(rule_file, root, commands, target_dir, sources, stamp):
    if os.path.exists(stamp):
        os.remove(stamp)
    return subprocess.run([sys.executable, SCRIPT, "--rule-file", rule_file, "--source-root", root,
                           "--compile-commands", commands, "--target", "t", target_dir, "|".join(sources),
                           "--stamp", stamp], capture_output=True, text=True)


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
        rule_file = os.path.join(self.root, "rule.json")
        with open(rule_file, "w") as f:
            json.dump({"rule": "test", "forbid": list(forbid), "allow": list(allow)}, f)
        stamp = os.path.join(self.root, "stamp")
        result = run_check(rule_file, self.root, self.commands, self.root, sources, stamp)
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

    def test_a_rule_that_forbids_nothing_fails(self):
        failed = self.check(["cli/uses-module.cpp"], [])
        self.assertEqual(failed.returncode, 1)
        self.assertIn("forbids nothing", failed.stderr)


# The build's rules: (rule, header of the repository a source includes, whether it may).
STANDIN_PUBLIC = "win32/standin/include/win32/Win32StandIn.h"
STANDIN_INTERNAL = "win32/standin/StandInInternal.h"
BUILD_RULE_CASES = [
    ("module", "convert/RowConversion.h", True),
    ("module", STANDIN_PUBLIC, True),
    ("module", "host-library/include/gmhost/Host.h", False),
    ("module", "images/include/images/ImageFile.h", False),
    ("module", "cli/Options.h", False),
    ("module", STANDIN_INTERNAL, False),
    ("win32-stand-in", "win32/Win32Api.h", True),
    ("win32-stand-in", "host/PIExport.h", False),
    ("win32-stand-in", "host-library/include/gmhost/Host.h", False),
    ("host-library", "host/PIExport.h", True),
    ("host-library", "win32/Win32Api.h", True),
    ("host-library", STANDIN_PUBLIC, True),
    ("host-library", "convert/RowConversion.h", False),
    ("host-library", "host/HandleService.h", False),
    ("host-library", "cli/Options.h", False),
    ("host-library", "gimp/LayerDocument.h", False),
    ("host-library", "images/include/images/ImageFile.h", False),
    ("host-library", STANDIN_INTERNAL, False),
    ("host-library", "win32/standin/ElfSections.h", False),
    ("image-readers", "host-library/include/gmhost/Host.h", True),
    ("image-readers", "cli/Options.h", False),
    ("image-readers", "gimp/LayerDocument.h", False),
    ("image-readers", "text/PString.h", False),
    ("image-readers", STANDIN_INTERNAL, False),
    ("command", "images/include/images/ImageFile.h", True),
    ("command", "host-library/resources/include/gmhost/ModuleResources.h", True),
    ("command", "gimp/LayerDocument.h", False),
    ("command", "convert/RowConversion.h", False),
    ("command", STANDIN_INTERNAL, False),
    ("gimp-plugin", "host-library/include/gmhost/Host.h", True),
    ("gimp-plugin", "cli/Options.h", False),
    ("gimp-plugin", "plugin/Handlers.h", False),
    ("gimp-plugin", STANDIN_INTERNAL, False),
    ("tests-and-tools", "convert/RowConversion.h", True),
    ("tests-and-tools", STANDIN_PUBLIC, True),
    ("tests-and-tools", STANDIN_INTERNAL, False),
]
# Where the planted source finds the headers that the real ones include.
INCLUDE_FOLDERS = [".", "host-library/include", "host-library/resources/include", "images/include",
                   "win32/standin/include"]


class BuildRules(unittest.TestCase):
    def test_each_rule_on_a_planted_include(self):
        root = os.path.realpath(SOURCE_ROOT)
        flags = " ".join("-I" + os.path.join(root, folder) for folder in INCLUDE_FOLDERS)
        with tempfile.TemporaryDirectory(prefix="glyphmill-planted-") as tmp:
            planted = os.path.join(tmp, "planted.cpp")
            commands = os.path.join(tmp, "compile_commands.json")
            with open(commands, "w") as f:
                json.dump([{"directory": tmp, "file": planted,
                            "command": "%s -std=c++17 %s -o planted.o -c %s" % (COMPILER, flags, planted)}], f)
            for rule, header, allowed in BUILD_RULE_CASES:
                with self.subTest(rule=rule, header=header):
                    rule_file = os.path.join(RULE_FOLDER, rule + ".json")
                    if not os.path.exists(rule_file):
                        self.skipTest("this build has no %s (%s)" % (rule, rule_file))
                    self.assertTrue(os.path.isfile(os.path.join(root, header)), "no such header: " + header)
                    with open(planted, "w") as f:
                        f.write("#include \"%s\"\n" % header)
                    result = run_check(rule_file, root, commands, tmp, [planted], os.path.join(tmp, "stamp"))
                    if allowed:
                        self.assertEqual(result.returncode, 0, result.stderr)
                    else:
                        self.assertEqual(result.returncode, 1, "%s may not use %s" % (rule, header))
                        self.assertIn("planted.cpp uses " + header, result.stderr)


if __name__ == "__main__":
    SCRIPT, COMPILER, SOURCE_ROOT, RULE_FOLDER = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
