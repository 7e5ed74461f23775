"""The pkg-config file that cmake/PkgConfigFile.cmake writes names the installed folders
wherever the tree is installed: the file is written for a library folder of one, two or
three levels (or an absolute one) into a temporary tree, and pkg-config's answers for it
must be that tree's folders. Needs cmake and pkg-config; the source from QSQL_SOURCE_DIR."""

import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("QSQL_SOURCE_DIR", "")


def variable(pc_dir, name):
    env = dict(os.environ, PKG_CONFIG_PATH=pc_dir, PKG_CONFIG_LIBDIR=pc_dir)
    out = subprocess.run(["pkg-config", "--variable=" + name, "quendralsql"], env=env,
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


class PkgConfigFile(unittest.TestCase):
    def setUp(self):
        for tool in ("cmake", "pkg-config"):
            if not shutil.which(tool):
                raise RuntimeError("%s is not on PATH" % tool)
        self.root = tempfile.mkdtemp(prefix="qsql_pc_")
        self.addCleanup(shutil.rmtree, self.root)

    def write(self, prefix, libdir, includedir):
        """The file as an install to prefix writes it; the folder it is in."""
        lib = libdir if os.path.isabs(libdir) else os.path.join(prefix, libdir)
        pc_dir = os.path.join(lib, "pkgconfig")
        script = os.path.join(self.root, "write.cmake")
        with open(script, "w") as f:
            f.write('set(PROJECT_VERSION 1.2.3)\n'
                    'set(CMAKE_INSTALL_PREFIX "%s")\n'
                    'include("%s/cmake/PkgConfigFile.cmake")\n'
                    'quendral_pkg_config_file("%s/quendralsql.pc" "%s" "%s")\n'
                    % (prefix, SOURCE, pc_dir, libdir, includedir))
        subprocess.run(["cmake", "-P", script], check=True, capture_output=True)
        return pc_dir

    def test_folders_resolve_to_the_install_tree(self):
        absolute = os.path.join(self.root, "elsewhere", "lib")
        cases = [
            ("lib", "include", "lib"),
            ("lib64", "include", "lib64"),
            ("lib/x86_64-linux-gnu", "include", "lib/x86_64-linux-gnu"),
            ("lib/./x86_64-linux-gnu/", "include", "lib/x86_64-linux-gnu"),
            ("usr/lib/x86_64-linux-gnu", "usr/include", "usr/lib/x86_64-linux-gnu"),
            (absolute, "include", absolute),
        ]
        for n, (libdir, includedir, expected) in enumerate(cases):
            with self.subTest(libdir=libdir):
                prefix = os.path.join(self.root, "p%d" % n)
                pc_dir = self.write(prefix, libdir, includedir)
                real = os.path.realpath
                os.makedirs(os.path.join(prefix, includedir), exist_ok=True)
                self.assertEqual(real(variable(pc_dir, "libdir")),
                                 real(os.path.join(prefix, expected)))
                self.assertEqual(real(variable(pc_dir, "includedir")),
                                 real(os.path.join(prefix, includedir)))
                if not os.path.isabs(libdir):
                    self.assertEqual(real(variable(pc_dir, "prefix")), real(prefix))


if __name__ == "__main__":
    unittest.main()
