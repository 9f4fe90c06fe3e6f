#!/usr/bin/python3
"""Writes the release's manual: the pages of docs/ that a host's administrator needs, as HTML that
any Windows browser shows without further tools, and an index page.

    make-manual.py OUT_DIR

Links between the shipped pages point at their HTML files (anchors as GitHub makes them, so that
the same links work on both); a link to anything else of the repository keeps its text only.
Python-Markdown (Debian's python3-markdown); the output depends on the sources alone.
"""

from __future__ import annotations

import html
import importlib.util
import pathlib
import re
import sys

import markdown

SOURCE = pathlib.Path(__file__).resolve().parents[1]
DOCS = SOURCE / "docs"
# The pages, in the index's order: (file name without .md, what it is for).
PAGES = [
    ("usage", "the menus' four entries / 菜单的四项：启用、禁用、更新虚拟机中的驱动程序、检查所有虚拟机"),
    ("automation", "the command line for scripts and scheduled tasks, its JSON documents, a "
                   "start-up task / 命令行、退出状态、JSON文档、开机时更新的计划任务"),
    ("several-hosts", "status and update across several hosts or a cluster, and their drift / "
                      "通过PowerShell远程检查和更新多台主机或群集，以及各节点之间的差异"),
    ("guest-update", "entry 3, the package written into the machine's disk / "
                     "第3项：把驱动程序包写入虚拟机的磁盘"),
    ("guest-check", "entry 4, every machine's guest drivers checked, the stale ones updated / "
                    "第4项：检查所有虚拟机中的驱动程序，更新过旧的虚拟机"),
    ("driver-package", "what the driver package holds / 驱动程序包的内容"),
    ("linux-guests", "Linux guests: the delivery disk, the one command in the guest, their state / "
                     "Linux虚拟机：交付盘、虚拟机内的一条命令、状态"),
    ("post-check", "how disable and enable read the machine back / 启用和禁用之后如何读回虚拟机"),
    ("hyper-v-deviations", "where Tessivar differs from typing the cmdlets by hand / "
                           "与直接输入Hyper-V命令的不同之处"),
]
STYLE = ("body{font-family:'Segoe UI','Microsoft YaHei',sans-serif;max-width:60em;margin:2em auto;"
         "padding:0 1em;line-height:1.5}code,pre{font-family:Consolas,monospace}"
         "pre{background:#f4f4f4;padding:.6em;overflow-x:auto}"
         "table{border-collapse:collapse}td,th{border:1px solid #bbb;padding:.2em .5em;"
         "vertical-align:top}")
HREF = re.compile(r'<a href="([^"]*)">(.*?)</a>', re.DOTALL)


def _slug_function():
    spec = importlib.util.spec_from_file_location("check_links", SOURCE / "scripts" /
                                                  "check-links.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.slug


slug = _slug_function()


def relink(body: str, shipped: set[str]) -> str:
    def one(match: re.Match) -> str:
        target, text = html.unescape(match.group(1)), match.group(2)
        if re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target) or target.startswith("#"):
            return match.group(0)
        path, _, anchor = target.partition("#")
        name = pathlib.PurePosixPath(path).name
        if path.endswith(".md") and "/" not in path and name[:-3] in shipped:
            new = name[:-3] + ".html" + (f"#{anchor}" if anchor else "")
            return f'<a href="{html.escape(new)}">{text}</a>'
        return text
    return HREF.sub(one, body)


def page(title: str, body: str) -> str:
    return ("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{html.escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n<body>\n"
            f"<p><a href=\"index.html\">Tessivar</a></p>\n{body}\n</body>\n</html>\n")


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: make-manual.py OUT_DIR", file=sys.stderr)
        return 2
    out = pathlib.Path(argv[0])
    out.mkdir(parents=True, exist_ok=True)
    shipped = {name for name, _ in PAGES}
    items = []
    for name, purpose in PAGES:
        text = (DOCS / f"{name}.md").read_text(encoding="utf-8")
        title = next((line[2:].strip() for line in text.splitlines() if line.startswith("# ")),
                     name)
        converter = markdown.Markdown(extensions=["tables", "fenced_code", "toc"],
                                      extension_configs={"toc": {"slugify":
                                                                 lambda v, sep: slug(v)}})
        body = relink(converter.convert(text), shipped)
        (out / f"{name}.html").write_text(page(title, body), encoding="utf-8", newline="\n")
        items.append(f'<li><a href="{name}.html">{html.escape(title)}</a>: '
                     f"{html.escape(purpose)}</li>")
    index = ("<h1>Tessivar</h1>\n<p>README.txt, one folder up, tells how to install and run it; "
             "these are the manual's pages. / README.txt（在上一级文件夹中）说明安装和运行；"
             "本手册的各页：</p>\n<ul>\n" + "\n".join(items) + "\n</ul>\n")
    (out / "index.html").write_text(page("Tessivar", index), encoding="utf-8", newline="\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
