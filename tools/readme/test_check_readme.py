import tempfile
import unittest
from pathlib import Path

from check_readme import problems_of

CLI = """
app.add_subcommand("log");
log_cmd->add_flag("-l,--list", log.list, "List all available sessions");
"""

README = """# Tool

```sh
./scripts/run.sh     # starts it
```

`tavmir log --list`, `desktop/foundation/tavmir-base/`, `tavmir-base`, `FUZZ_SECONDS`,
`build/desktop/tavmir/tavmir`, `resources/ui`, `~/.cache/tavmir`, `actors/window`.

```mermaid
flowchart LR
  a["window<br/>actors/window"] --> b["store<br/>desktop/store"]
```
"""


class CheckReadme(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = Path(self.dir.name)
        for folder in ("scripts", "desktop/foundation/tavmir-base", "desktop/store", "desktop/tavmir/resources/ui",
                       "desktop/tavmir/src/process/main/runtime/actors/window", "cmake"):
            (self.root / folder).mkdir(parents=True)
        (self.root / "scripts/run.sh").write_text("#!/bin/sh\n")
        (self.root / "desktop/tavmir/src/cli.cpp").write_text(CLI)
        (self.root / "CMakeLists.txt").write_text('set(FUZZ_SECONDS "$ENV{FUZZ_SECONDS}")\n')

    def tearDown(self):
        self.dir.cleanup()

    def problems(self, text):
        readme = self.root / "README.md"
        readme.write_text(text)
        return problems_of(readme, self.root)

    def test_what_exists_passes(self):
        self.assertEqual(self.problems(README), [])

    def test_each_kind_of_name_that_is_gone_is_found(self):
        cases = [
            ("./scripts/run.sh", "./scripts/start.sh", "no such script"),
            ("tavmir log --list", "tavmir log --all", "--all: no such flag"),
            ("tavmir log --list", "tavmir logs --list", "tavmir logs: no such role"),
            ("`desktop/foundation/tavmir-base/`", "`desktop/foundation/tavmir-core/`", "no such path"),
            ("`tavmir-base`", "`tavmir-core`", "tavmir-core: no such library"),
            ("`FUZZ_SECONDS`", "`FUZZ_MINUTES`", "FUZZ_MINUTES: no script"),
            ("`build/desktop/tavmir/tavmir`", "`build/desktop/tavmor/tavmir`", "no source folder"),
            ("`resources/ui`", "`resources/page`", "no such path"),
            ("<br/>actors/window", "<br/>actors/windows", "diagram: actors/windows: no such path"),
        ]
        for old, new, problem in cases:
            with self.subTest(new):
                self.assertIn(old, README)
                found = self.problems(README.replace(old, new, 1))
                self.assertEqual(len(found), 1, found)
                self.assertIn(problem, found[0])


if __name__ == "__main__":
    unittest.main()
