"""Tests of scripts/install-deps.sh and scripts/system.sh, with stand-ins for apt, dpkg and npm
on PATH: the systems it knows and those built on them are read from their os-release texts (as
they ship them, in os-release/), on one it does not know it says so in one sentence and runs no
package tool; a failing `npm pack` always ends with the advice on what to check, whatever npm
printed."""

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
FIXTURES = pathlib.Path(__file__).resolve().parent / "os-release"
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

    def run_script(self, script: str | pathlib.Path, release: pathlib.Path, *args: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(["bash", str(script), *args], env=self.env(TAVMIR_OS_RELEASE=str(release)), cwd=ROOT,
                              capture_output=True, text=True, timeout=60)

    def release(self, text: str) -> pathlib.Path:
        path = self.tmp / "os-release"
        path.write_text(text)
        return path

    def test_each_system_is_known_by_its_os_release_or_told_in_one_sentence(self) -> None:
        # (os-release, what it installs as: the system, its LLVM and Boost, and the name of the
        # system built on it); None: refused.
        cases = [
            ("debian-12", ("Debian 12", "16", "1.81", "")),
            ("debian-13", ("Debian 13", "19", "1.83", "")),
            ("ubuntu-24.04", ("Ubuntu 24.04", "18", "1.83", "")),
            ("linuxmint-22", ("Ubuntu 24.04", "18", "1.83", "Linux Mint 22")),
            ("pop-24.04", ("Ubuntu 24.04", "18", "1.83", "Pop!_OS 24.04 LTS")),
            ("elementary-8", ("Ubuntu 24.04", "18", "1.83", "elementary OS 8 Circe")),
            ("lmde-6", ("Debian 12", "16", "1.81", "LMDE 6 (faye)")),
            # Single quotes, as os-release allows them.
            ("ID='mine'\nID_LIKE='debian'\nVERSION_CODENAME='trixie'\n", ("Debian 13", "19", "1.83", "mine")),
            # Testing has no version; a codename alone does not make Debian itself one of its releases.
            ("debian-testing", None),
            ("ubuntu-22.04", None),
            ('PRETTY_NAME="Debian GNU/Linux 11 (bullseye)"\nID=debian\nVERSION_ID="11"\nVERSION_CODENAME=bullseye\n',
             None),
            ("ID=kali\nID_LIKE=debian\nVERSION_CODENAME=kali-rolling\n", None),
            ("ID=fedora\n", None),  # no name at all
        ]
        for source, known in cases:
            with self.subTest(source.splitlines()[0]):
                fixture = FIXTURES / source
                release = fixture if "=" not in source else self.release(source)
                if known:
                    done = self.run_script("-c", release, '. scripts/system.sh && echo "$system|$llvm|$boost|$built_on"')
                    self.assertEqual(done.stderr, "")
                    self.assertEqual(done.stdout, "|".join(known) + "\n")
                    continue
                done = self.run_script(SCRIPT, release)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                pretty = re.search(r'^PRETTY_NAME="(.*)"$', release.read_text(), re.M)
                self.assertIn(f"This system ({pretty.group(1) if pretty else 'one that'}", lines[0])
                for named in ("Debian 12, Debian 13 and Ubuntu 24.04", "UBUNTU_CODENAME=noble",
                              "DEBIAN_CODENAME", "bookworm or trixie", f"{release}; TAVMIR_OS_RELEASE"):
                    self.assertIn(named, lines[0])
                self.assertFalse(self.calls.exists(), "a package tool ran")

    def test_values_are_read_as_os_release_quotes_them_and_never_run(self) -> None:
        ran = self.tmp / "ran"
        cases = [
            ("noble", "noble"),
            ("'ubuntu debian'", "ubuntu debian"),
            ("'it\\'", "it\\"),  # no escapes inside single quotes
            ('"a \\"b\\" \\\\ \\$c \\`d\\`"', 'a "b" \\ $c `d`'),
            ('"a\\b"', "a\\b"),  # a backslash before any other character stays
            ("Pop\\!_OS", "Pop!_OS"),
            ("'a'\"b\"c", "abc"),
            (f'"$(touch {ran})`touch {ran}`"', f"$(touch {ran})`touch {ran}`"),
            ("", ""),
        ]
        for value, read in cases:
            with self.subTest(value):
                release = self.release(f"ID=debian\nVERSION_ID=12\nPRETTY_NAME={value}\n")
                done = self.run_script("-c", release, ". scripts/system.sh && os_field PRETTY_NAME")
                self.assertEqual(done.stdout, read + "\n")
                self.assertFalse(ran.exists(), "a value was run")

    def test_a_system_built_on_ubuntu_installs_the_packages_of_ubuntu_24_04(self) -> None:
        self.stand_in("sudo", 'exec "$@"\n')
        self.stand_in("apt-get", f'echo "apt-get $*" >>"{self.calls}"\n[ "$1" = update ]\n')
        done = self.run_script(SCRIPT, FIXTURES / "linuxmint-22")
        self.assertNotEqual(done.returncode, 0)  # the stand-in apt-get installs nothing
        self.assertEqual(done.stdout.splitlines()[0],
                         "Linux Mint 22 is built on Ubuntu 24.04: the install takes the packages of Ubuntu 24.04.")
        install = self.calls.read_text().splitlines()[-1].split()
        self.assertEqual(install[:2], ["apt-get", "install"])
        for package in ("clang-18", "libclang-rt-18-dev", "libboost1.83-dev", "libboost-url1.83-dev"):
            self.assertIn(package, install)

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
