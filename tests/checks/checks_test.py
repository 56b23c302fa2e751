#!/usr/bin/env python3
"""The tree's own checks fail on what they exist to catch: scripts/layering on each kind of
breach, run over a small tree of its own, and scripts/format --check when the formatter cannot
run. Each case starts from a tree that passes, so a failure is the case's alone.

  checks_test.py [SOURCE_ROOT]"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    SOURCE = os.path.abspath(sys.argv.pop(1))

# A tree that keeps to the layers: storage implements a port of the identity service, so it
# includes the service's header and links it; the service's test includes storage.
CLEAN = {
    "src/base/CMakeLists.txt": "brimoth_library(NAME brimoth_base SOURCES base.cpp)\n",
    "src/base/base.hpp": "#pragma once\n",
    "src/central/auth/CMakeLists.txt":
        "brimoth_library(NAME brimoth_central_auth SOURCES auth.cpp DEPS brimoth_base)\n",
    "src/central/auth/records.hpp": '#pragma once\n#include "src/base/base.hpp"\n',
    "src/central/auth/auth.cpp": '#include "src/central/auth/records.hpp"\n',
    "src/central/auth/auth_test.cpp": '#include "src/central/store/repo.hpp"\n',
    "src/central/store/CMakeLists.txt":
        "set(STORE_DEPS brimoth_central_auth brimoth_base)\n"
        "brimoth_library(NAME brimoth_central_store SOURCES store.cpp DEPS ${STORE_DEPS})\n",
    "src/central/store/repo.hpp": '#pragma once\n#include "src/central/auth/records.hpp"\n',
    "src/central/store/internal/rows.hpp": "#pragma once\n",
    "src/central/store/store.cpp":
        '#include "src/central/store/internal/rows.hpp"\n#include "src/central/store/repo.hpp"\n',
}

# (what breaks the layering, the files that break it, what the report must say)
BREACHES = [
    ("a header named internal outside an internal/ folder",
     {"src/trust/internal.hpp": "#pragma once\n",
      "src/central/auth/auth.cpp": '#include "src/trust/internal.hpp"\n'},
     "src/trust/internal.hpp: named as internal outside an internal/ folder"),
    ("a header whose name ends in _internal outside an internal/ folder",
     {"src/central/store/repo_internal.hpp": "#pragma once\n"},
     "src/central/store/repo_internal.hpp: named as internal outside an internal/ folder"),
    ("another folder's internal/ header",
     {"cmd/main/main.cpp": '#include "src/central/store/internal/rows.hpp"\n'},
     "includes src/central/store/internal/rows.hpp: src/central/store's internals"),
    ("an include cycle between storage and the service whose port it implements",
     {"src/central/auth/auth.cpp": '#include "src/central/store/repo.hpp"\n'},
     "include cycle: src/central/auth -> src/central/store -> src/central/auth"),
    ("a link cycle given through a variable",
     {"src/central/auth/CMakeLists.txt":
          "set(AUTH_DEPS brimoth_central_store)\n"
          "brimoth_library(NAME brimoth_central_auth SOURCES auth.cpp DEPS ${AUTH_DEPS})\n"},
     "link cycle: brimoth_central_auth -> brimoth_central_store -> brimoth_central_auth"),
    ("a variable added to in a parent folder's file and read in its child's",
     {"src/central/CMakeLists.txt": "list(APPEND AUTH_DEPS brimoth_central_store)\n",
      "src/central/auth/CMakeLists.txt":
          "brimoth_library(NAME brimoth_central_auth SOURCES auth.cpp DEPS ${AUTH_DEPS})\n"},
     "link cycle: brimoth_central_auth -> brimoth_central_store -> brimoth_central_auth"),
    ("a link through a variable nothing sets",
     {"src/central/auth/CMakeLists.txt":
          "brimoth_library(NAME brimoth_central_auth SOURCES auth.cpp)\n"
          "target_link_libraries(brimoth_central_auth PRIVATE ${SOMETHING})\n"},
     "brimoth_central_auth links ${SOMETHING}, which the check cannot resolve to a target"),
    ("a link through a generator expression",
     {"src/central/auth/CMakeLists.txt":
          "brimoth_library(NAME brimoth_central_auth SOURCES auth.cpp\n"
          "  DEPS $<$<BOOL:ON>:brimoth_central_store>)\n"},
     "which the check cannot resolve to a target"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run(*args, cwd=None):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=False)


class LayeringTest(unittest.TestCase):
    def layering(self, files):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, files)
            return run(sys.executable, os.path.join(SOURCE, "scripts", "layering"), root)

    def test_the_clean_tree_passes(self):
        got = self.layering(CLEAN)
        self.assertEqual(got.returncode, 0, got.stderr)

    def test_each_breach_fails(self):
        for name, files, report in BREACHES:
            with self.subTest(name):
                got = self.layering({**CLEAN, **files})
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertIn(report, got.stderr)


@unittest.skipUnless(shutil.which("clang-format-16"), "clang-format-16 is not installed")
class FormatCheckTest(unittest.TestCase):
    def check(self, config, source):
        # Outside any checkout, so that the script takes every source under the folder.
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "scripts"))
            shutil.copy(os.path.join(SOURCE, "scripts", "format"), os.path.join(root, "scripts"))
            write_tree(root, {".clang-format": config, "src/a.cpp": source})
            return run("bash", os.path.join(root, "scripts", "format"), "--check", cwd=root)

    def test_the_answer_follows_the_formatter(self):
        cases = [
            # (what, .clang-format, source, exit status, what the report says)
            ("formatted", "BasedOnStyle: Google\n", "int main() { return 0; }\n", 0,
             "every C++ source is as"),
            ("misformatted", "BasedOnStyle: Google\n", "int  main( ){return 0;}\n", 1,
             "src/a.cpp"),
            ("a key the formatter does not know", "BasedOnStyle: Google\nNoSuchKey: 1\n",
             "int  main( ){return 0;}\n", 2, "unknown key 'NoSuchKey'"),
        ]
        for what, config, source, status, report in cases:
            with self.subTest(what):
                got = self.check(config, source)
                self.assertEqual(got.returncode, status, got.stdout + got.stderr)
                self.assertIn(report, got.stdout + got.stderr)


if __name__ == "__main__":
    unittest.main()
