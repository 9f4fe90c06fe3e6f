"""The release archive as an administrator unpacks it: scripts/package.sh run on the built program,
the zip opened, its files, README.txt's encoding, the checksums, the manual's links, and every
path under the install folder that a document tells the administrator to paste, looked up in the
unpacked tree.

TESSIVAR_BUILD_DIR names the cross build tree whose tessivar.exe goes in. Python 3 standard
library only.
"""

from __future__ import annotations

import hashlib
import html.parser
import os
import pathlib
import re
import subprocess
import tempfile
import unittest
import zipfile

SOURCE = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r"^project\(Tessivar VERSION ([0-9.]+)",
                    (SOURCE / "CMakeLists.txt").read_text(), re.MULTILINE).group(1)
ZIP_NAME = f"tessivar-{VERSION}-win-x64.zip"
# The folder the archive is unpacked into (Expand-Archive -DestinationPath) and the install
# folder in it, as every document names them.
DESTINATION = "C:\\Tools"
INSTALL = DESTINATION + "\\Tessivar"
MANUAL_PAGES = {"index", "usage", "automation", "several-hosts", "guest-update", "guest-check",
                "driver-package", "linux-guests", "post-check", "hyper-v-deviations"}
# A Windows path under the destination, up to what ends it in a command or a sentence.
PASTED_PATH = re.compile(r"C:\\Tools(?:\\[^\s'\"`<>|;,)（）：，。]+)*", re.IGNORECASE)
RELATIVE_ZIP = re.compile(r"\.\\(tessivar-[^\s'\"`]*\.zip)")


class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs: list[str] = []
        self.ids: set[str] = set()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "a" and "href" in attrs:
            self.hrefs.append(attrs["href"])
        if "id" in attrs:
            self.ids.add(attrs["id"])


def text_of(page: str) -> str:
    """An HTML page's text, markup dropped and entities undone."""
    return html.unescape(re.sub(r"<[^>]+>", "", page))


class ReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        build = os.environ.get("TESSIVAR_BUILD_DIR")
        if not build:
            raise RuntimeError("TESSIVAR_BUILD_DIR names no build tree")
        cls.scratch = tempfile.TemporaryDirectory(prefix="tessivar-release-")
        root = pathlib.Path(cls.scratch.name)
        exe = pathlib.Path(build) / "src" / "cmd" / "tessivar.exe"
        # Twice, to compare the bytes; the program as the build tree under test has it.
        cls.archives = []
        for n in (1, 2):
            out = root / f"dist{n}"
            r = subprocess.run(["bash", str(SOURCE / "scripts" / "package.sh"), "--out", str(out),
                                "--no-build"], capture_output=True, text=True, timeout=120,
                               env={**os.environ, "TESSIVAR_BUILD_DIR": build},
                               stdin=subprocess.DEVNULL)
            if r.returncode != 0:
                raise RuntimeError(f"package.sh failed: {r.stdout}{r.stderr}")
            archive, digest = r.stdout.split()
            cls.archives.append((pathlib.Path(archive), digest))
        cls.archive = cls.archives[0][0]
        # The destination folder (C:\Tools) as the archive unpacks into it.
        cls.dest = root / "Tools"
        with zipfile.ZipFile(cls.archive) as z:
            cls.names = z.namelist()
            z.extractall(cls.dest)
        cls.install = cls.dest / "Tessivar"
        cls.exe = exe

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_one_install_folder_holding_the_program_readme_manual_and_sums(self):
        self.assertEqual(self.archive.name, ZIP_NAME)
        expected = {"Tessivar/tessivar.exe", "Tessivar/README.txt", "Tessivar/SHA256SUMS"}
        expected |= {f"Tessivar/manual/{p}.html" for p in MANUAL_PAGES}
        self.assertEqual(set(self.names), expected)
        self.assertEqual((self.install / "tessivar.exe").read_bytes(), self.exe.read_bytes())
        # The same sources give the same bytes.
        self.assertEqual(self.archives[0][1], self.archives[1][1])
        self.assertEqual(self.archives[0][1],
                         hashlib.sha256(self.archive.read_bytes()).hexdigest())

    def test_checksums_cover_every_other_file(self):
        lines = (self.install / "SHA256SUMS").read_text(encoding="ascii").splitlines()
        listed = {}
        for line in lines:
            digest, name = line.split("  ", 1)
            listed[name] = digest
        files = {p.relative_to(self.install).as_posix() for p in self.install.rglob("*")
                 if p.is_file() and p.name != "SHA256SUMS"}
        self.assertEqual(set(listed), files)
        for name, digest in listed.items():
            self.assertEqual(hashlib.sha256((self.install / name).read_bytes()).hexdigest(),
                             digest, name)

    def test_readme_is_utf8_with_a_byte_order_mark_and_crlf(self):
        data = (self.install / "README.txt").read_bytes()
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"))
        text = data[3:].decode("utf-8")
        self.assertNotIn("\ufeff", text)
        self.assertEqual(text.count("\n"), text.count("\r\n"))
        self.assertEqual(text.count("\r"), text.count("\r\n"))
        self.assertNotIn("@VERSION@", text)
        self.assertIn(f"Tessivar {VERSION}", text)

    def test_readme_covers_what_help_points_to(self):
        # Every command form and option of the usage text, which ends by pointing to README.txt.
        usage = (SOURCE / "src" / "cmd" / "arguments.cpp").read_text(encoding="utf-8")
        usage = usage[usage.index("std::string UsageText()"):]
        self.assertIn("README.txt", usage)
        readme = (self.install / "README.txt").read_text(encoding="utf-8-sig")
        for option in sorted(set(re.findall(r"--[a-z]+", usage))):
            self.assertIn(option, readme.split("English")[0], f"{option} (Chinese part)")
            self.assertIn(option, readme.split("English")[1], f"{option} (English part)")
        for command in ("enable", "disable", "update", "status", "update --all"):
            self.assertIn(f"tessivar.exe {command}", readme)
        statuses = re.findall(r"(\d) ([^；。\\]+)", usage[usage.index("退出状态"):])
        self.assertEqual([n for n, _ in statuses], ["0", "1", "2", "3", "4", "5"])
        for number, meaning in statuses:
            self.assertIn(f"{number} {meaning}", readme)
        # The manual pages it names are there.
        for page in re.findall(r"manual\\([a-z-]+\.html)", readme):
            self.assertTrue((self.install / "manual" / page).is_file(), page)

    def test_manual_links_stay_inside_it_and_reach_their_anchors(self):
        pages = {}
        for p in (self.install / "manual").glob("*.html"):
            parser = Links()
            parser.feed(p.read_text(encoding="utf-8"))
            pages[p.name] = parser
        for name, parser in pages.items():
            for href in parser.hrefs:
                with self.subTest(page=name, href=href):
                    if re.match(r"^[a-z]+:", href):
                        continue
                    target, _, anchor = href.partition("#")
                    target = target or name
                    self.assertIn(target, pages, "a link out of the manual")
                    if anchor:
                        self.assertIn(anchor, pages[target].ids)
        # Every page is reached from the index.
        self.assertEqual({h.partition("#")[0] for h in pages["index.html"].hrefs} - {"index.html"},
                         set(pages) - {"index.html"})

    def documents(self) -> dict[str, str]:
        """What the administrator reads: the README and release page of the repository, and
        every text of the archive."""
        docs = {name: (SOURCE / name).read_text(encoding="utf-8")
                for name in ("README.md", "docs/release.md", "docs/automation.md")}
        docs["README.txt"] = (self.install / "README.txt").read_text(encoding="utf-8-sig")
        for p in (self.install / "manual").glob("*.html"):
            docs[f"manual/{p.name}"] = text_of(p.read_text(encoding="utf-8"))
        return docs

    def test_every_path_to_paste_is_in_the_unpacked_tree(self):
        checked = 0
        for name, text in self.documents().items():
            for match in PASTED_PATH.finditer(text):
                path = match.group(0).rstrip(".")
                with self.subTest(document=name, path=path):
                    relative = path[len(DESTINATION):].strip("\\").split("\\")
                    target = self.dest.joinpath(*[p for p in relative if p])
                    # Only the folder's own files: what a task writes elsewhere is not here.
                    self.assertTrue(target.exists(), f"{path} is not in the unpacked archive")
                    checked += 1
            for match in RELATIVE_ZIP.finditer(text):
                with self.subTest(document=name, archive=match.group(1)):
                    self.assertEqual(match.group(1), ZIP_NAME)
        # The task's program and the manual's own pages are among them.
        self.assertIn("$tool = 'C:\\Tools\\Tessivar\\tessivar.exe'",
                      self.documents()["manual/automation.html"])
        self.assertGreater(checked, 10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
