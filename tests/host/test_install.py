"""The library as `cmake --install` lays it out: stripped of its debug
information, which lies in .debug/ beside it under the name its debug link
gives, and still writing the call-stack lines of its error texts."""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

NAME = "libquendralsql.so.1.0.0"


def tool_env():
    """The test's environment for a tool that is not the library's host: without the
    sanitizer runtimes a sanitized build preloads for the interpreter (a tool that starts with
    them may hang)."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], check=True, capture_output=True, text=True,
                         env=tool_env()).stdout
    names = set()
    for line in out.splitlines():
        line = line.strip()
        if line.startswith("[") and "]" in line:
            fields = line.split("]", 1)[1].split()
            if fields:
                names.add(fields[0])
    return names


class InstalledLibrary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get("QSQL_BINARY_DIR", "")
        cmake = os.environ.get("QSQL_CMAKE", "cmake")
        if not os.path.isdir(build):
            raise RuntimeError("QSQL_BINARY_DIR does not name the build folder: %r" % build)
        cls.prefix = tempfile.mkdtemp(prefix="qsql_install_")
        run = subprocess.run([cmake, "--install", build, "--prefix", cls.prefix], capture_output=True, text=True,
                             env=tool_env())
        if run.returncode != 0:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise RuntimeError("cmake --install failed:\n" + run.stdout + run.stderr)
        found = glob.glob(os.path.join(cls.prefix, "lib*", "**", NAME), recursive=True)
        if len(found) != 1:
            shutil.rmtree(cls.prefix, ignore_errors=True)
            raise RuntimeError("the installed library is not where it should be: %r" % found)
        cls.library = found[0]
        cls.debug_file = os.path.join(os.path.dirname(cls.library), ".debug", NAME + ".debug")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.prefix, ignore_errors=True)

    def test_stripped_with_its_debug_information_beside_it(self):
        names = sections(self.library)
        self.assertEqual([n for n in names if n.startswith(".debug")], [])
        self.assertIn(".symtab", names)  # the names of the stack lines
        # The debug information is most of the built library (a sanitized
        # build's code alone is some 60 MB).
        built = os.environ.get("QSQL_LIBRARY", "")
        self.assertTrue(os.path.exists(built), built)
        self.assertLess(os.path.getsize(self.library), os.path.getsize(built) // 2)
        # The link is the file's name and then its checksum, which is no text.
        link = subprocess.run(["readelf", "--string-dump=.gnu_debuglink", self.library], check=True,
                              capture_output=True, env=tool_env()).stdout
        self.assertIn((NAME + ".debug").encode(), link)
        self.assertIn(".debug_info", sections(self.debug_file))

    def test_error_texts_carry_stack_lines(self):
        script = ("import hostlib\n"
                  "host = hostlib.Host(hostlib.load_library())\n"
                  "print(host.parse_params('{not json')[0])\n")
        env = dict(os.environ, QSQL_LIBRARY=self.library)
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                             cwd=os.path.dirname(os.path.abspath(__file__)), timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        text = run.stdout
        self.assertTrue(text.startswith("Unable to parse JSON connection parameters\n at "), text)
        self.assertIn("\n at goParseParams " + NAME + ":0x", text)
        self.assertIn("\nCaused by ", text)


if __name__ == "__main__":
    unittest.main()
