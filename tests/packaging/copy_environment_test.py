#!/usr/bin/python3
"""packaging/copy_environment.py over a small site-packages: pins written for pip's hash-checking
mode (continuation lines, --hash options) are read as name==version, a pin's requirements are
copied too, and a missing package or another version stops the copy."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "copy_environment.py")
HASH = "--hash=sha256:" + "0" * 64


def dist(site, name, version, requires=()):
    info = os.path.join(site, f"{name}-{version}.dist-info")
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n")
        f.writelines(f"Requires-Dist: {r}\n" for r in requires)
        f.write("\nlong description: not headers\n")
    with open(os.path.join(site, f"{name}.py"), "w") as f:
        f.write("pass\n")
    with open(os.path.join(info, "RECORD"), "w") as f:
        for path in (f"{name}.py", f"{name}-{version}.dist-info/METADATA",
                     f"{name}-{version}.dist-info/RECORD", f"{name}-{version}.dist-info/INSTALLER"):
            f.write(f"{path},,\n")
    open(os.path.join(info, "INSTALLER"), "w").close()


class CopyEnvironment(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.site = os.path.join(self.tmp.name, "site")
        dist(self.site, "Alpha_Pkg", "1.0", ["beta (>=2)", "gamma; extra == 'docs'"])
        dist(self.site, "beta", "2.5")

    def tearDown(self):
        self.tmp.cleanup()

    def copy(self, pins):
        requirements = os.path.join(self.tmp.name, "requirements.txt")
        with open(requirements, "w") as f:
            f.write("# header\n" + pins)
        dest = os.path.join(self.tmp.name, "dest")
        run = subprocess.run([sys.executable, SCRIPT, self.site, requirements, dest],
                             capture_output=True, text=True)
        return run, dest

    def test_hashed_pins_copy_the_pins_and_what_they_require(self):
        for pins in (f"alpha-pkg==1.0 \\\n    {HASH} \\\n    {HASH}\nbeta==2.5 \\\n    {HASH}\n",
                     "alpha-pkg==1.0  # beta comes with it\n"):
            with self.subTest(pins=pins):
                run, dest = self.copy(pins)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(sorted(os.listdir(dest)),
                                 ["Alpha_Pkg-1.0.dist-info", "Alpha_Pkg.py", "beta-2.5.dist-info", "beta.py"])
                self.assertFalse(os.path.exists(os.path.join(dest, "Alpha_Pkg-1.0.dist-info", "INSTALLER")))

    def test_a_missing_package_or_another_version_stops_the_copy(self):
        cases = [
            (f"alpha-pkg==1.0 \\\n    {HASH}\nbeta==2.4 \\\n    {HASH}\n", "beta is 2.5 in"),
            (f"alpha-pkg==1.0 \\\n    {HASH}\ndelta==1 \\\n    {HASH}\n", "delta is not in"),
        ]
        for pins, message in cases:
            with self.subTest(message=message):
                run, _ = self.copy(pins)
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(message, run.stderr)


if __name__ == "__main__":
    unittest.main()
