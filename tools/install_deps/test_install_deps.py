"""Tests of scripts/install-deps.sh, with stand-ins for apt, dpkg and npm on PATH: on a system
it does not know it says so in one sentence and runs no package tool; a failing `npm pack`
always ends with the advice on what to check, whatever npm printed."""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import tempfile
import textwrap
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "install-deps.sh"
ADVICE = "Check that this machine reaches the registry"


class InstallDeps(unittest.TestCase):
    def setUp(self) -> None:
        self.dir = tempfile.TemporaryDirectory()
        self.tmp = pathlib.Path(self.dir.name)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        self.calls = self.tmp / "calls"
        # Every package tool records that it ran.
        for tool in ("apt-get", "dpkg-query", "sudo"):
            self.stand_in(tool, f'echo "{tool} $*" >>"{self.calls}"\nexit 1\n')

    def tearDown(self) -> None:
        self.dir.cleanup()

    def stand_in(self, name: str, body: str) -> None:
        path = self.bin / name
        path.write_text("#!/bin/sh\n" + body)
        path.chmod(0o755)

    def env(self, **extra: str) -> dict[str, str]:
        return {"PATH": f"{self.bin}:/usr/bin:/bin", "HOME": str(self.tmp), **extra}

    def test_an_unknown_system_is_told_in_one_sentence_before_any_package_tool(self) -> None:
        cases = [
            ('PRETTY_NAME="Debian GNU/Linux 11 (bullseye)"\nID=debian\nVERSION_ID="11"\n',
             "Debian GNU/Linux 11 (bullseye)"),
            ('PRETTY_NAME="Ubuntu 22.04.4 LTS"\nID=ubuntu\nVERSION_ID="22.04"\n', "Ubuntu 22.04.4 LTS"),
            ("ID=fedora\n", "one that"),  # no name at all
        ]
        for text, named in cases:
            with self.subTest(named=named):
                release = self.tmp / "os-release"
                release.write_text(text)
                done = subprocess.run(["bash", str(SCRIPT)], env=self.env(TAVMIR_OS_RELEASE=str(release)),
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertIn(named, lines[0])
                self.assertIn("Debian 12, Debian 13 and Ubuntu 24.04", lines[0])
                self.assertFalse(self.calls.exists(), "a package tool ran")

    def npm_pack(self, npm_said: str) -> subprocess.CompletedProcess[str]:
        """Runs the script's own npm_pack against an npm that fails saying `npm_said`."""
        text = SCRIPT.read_text()
        function = re.search(r"^npm_pack\(\) \{\n.*?^\}\n", text, re.S | re.M)
        assert function, "npm_pack is not in the script"
        (self.tmp / "said").write_text(npm_said)
        self.stand_in("npm", textwrap.dedent(f"""\
            if [ "$1" = config ]; then echo https://registry.example.test/; exit 0; fi
            cat "{self.tmp}/said" >&2
            exit 1
            """))
        shell = "set -euo pipefail\n" + function.group(0) + f'npm_pack "{self.tmp}" some-package@1.0.0\n'
        return subprocess.run(["bash", "-c", shell], env=self.env(), capture_output=True, text=True, timeout=60)

    def test_a_failed_npm_pack_names_the_package_keeps_npm_s_words_and_gives_the_advice(self) -> None:
        cases = {
            "words and stack frames": (
                "npm error code E403\nnpm error 403 Forbidden - GET https://registry.example.test/x\n"
                "npm error     at fetch (/usr/lib/node_modules/npm/x.js:1:1)\nnpm error {\n",
                ["npm error code E403", "npm error 403 Forbidden"]),
            "nothing but stack frames": (
                "npm error     at fetch (/usr/lib/node_modules/npm/x.js:1:1)\n"
                "npm error     errno: -3008\nnpm error {\nnpm error }\n",
                []),
        }
        for name, (said, kept) in cases.items():
            with self.subTest(name):
                done = self.npm_pack(said)
                self.assertEqual(done.returncode, 1)
                self.assertIn("Could not fetch some-package@1.0.0 with npm pack from the registry "
                              "https://registry.example.test/", done.stderr)
                for line in kept:
                    self.assertIn("  " + line, done.stderr)
                self.assertNotIn(" at fetch", done.stderr)
                self.assertIn(ADVICE, done.stderr.splitlines()[-1])


if __name__ == "__main__":
    unittest.main()
