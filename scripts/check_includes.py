#!/usr/bin/env python3
"""check_includes.py [--root DIR]: the panel and the portable platform and text headers include
only the C++ standard library, the JSON library and the project's own portable headers, the
portable platform headers state their contracts without the Linux layers' own details, and no
two files of the panel include each other's headers.

Rules, by folder under the root:
  src/panel/*         standard headers, <nlohmann/...>, "panel/x.h", "platform/x.h", "text/x.h"
  src/platform/*.h    standard headers, "platform/x.h", "text/x.h"
  src/text/*.h        standard headers, "text/x.h"
A layer's own folders (platform/linux/, platform/windows/, ...) are never named from outside.
Outside their includes, src/platform/*.h name no file of Linux (/dev/, /proc/, /sys/), no XDG
variable or home folder, no GLib, GTK, WebKit or OpenSSL, and no pthread, errno, fd, g_ call
or __linux__.
In src/panel, x.h and x.cpp count as one file: when it includes "panel/y.h", neither y.h nor
y.cpp includes "panel/x.h".
Prints each include that breaks a rule as <file>:<line>: <include>, each Linux detail as
<file>:<line>: names <detail>, each include of a file that includes back as <file>:<line>:
<include>, and <other file> includes <header>; exits 1 when there is one.
"""
import argparse
import pathlib
import re
import sys

STANDARD = set("""
algorithm any array atomic barrier bit bitset charconv chrono compare complex concepts
condition_variable coroutine deque exception execution filesystem format forward_list fstream
functional future initializer_list iomanip ios iosfwd iostream istream iterator latch limits list
locale map memory memory_resource mutex new numbers numeric optional ostream queue random ranges
ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg
cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"][^>"]*[>"])')
OWN = re.compile(r'^"(panel|platform|text)/[A-Za-z0-9_]+\.h"$')
PANEL_HEADER = re.compile(r'^"panel/([A-Za-z0-9_]+)\.h"$')
LINUX_DETAIL = re.compile(r"/dev/|/proc/|/sys/|\bXDG_\w*|~/|(?i:\bglib\b|\bgtk\w*|\bwebkit\w*|\bopenssl\b)"
                          r"|\bgdk\w*|\bg_\w+|\bG_[A-Z]\w*|\bpthread\w*|\berrno\b|\bfd\b|__linux__")

# (folder, pattern, own folders it may include, JSON allowed, Linux details refused)
RULES = [
    ("src/panel", "*", {"panel", "platform", "text"}, True, False),
    ("src/platform", "*.h", {"platform", "text"}, False, True),
    ("src/text", "*.h", {"text"}, False, False),
]


def allowed(include, own_folders, json_allowed):
    if include.startswith("<"):
        name = include[1:-1]
        return name in STANDARD or (json_allowed and name.startswith("nlohmann/"))
    match = OWN.match(include)
    return bool(match) and match.group(1) in own_folders


def includes_back(root):
    """The panel's includes of a header whose file includes the includer's header back."""
    files = [path for path in sorted((root / "src/panel").glob("*")) if path.is_file()]
    # (path, line number, include, the file it names) for each include of another panel file
    includes = []
    for path in files:
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            header = match and PANEL_HEADER.match(match.group(1))
            if header and header.group(1) != path.stem:
                includes.append((path, number, match.group(1), header.group(1)))
    first_includer = {}  # (file, file whose header it includes) -> the first path that does
    for path, _, _, named in includes:
        first_includer.setdefault((path.stem, named), path)
    faults = []
    for path, number, include, named in includes:
        back = first_includer.get((named, path.stem))
        if back:
            faults.append(f'{path.relative_to(root)}:{number}: {include}, and {back.relative_to(root)} '
                          f'includes "panel/{path.stem}.h"')
    return faults


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=pathlib.Path(__file__).resolve().parent.parent, type=pathlib.Path)
    root = parser.parse_args().root
    faults = []
    for folder, pattern, own_folders, json_allowed, details_refused in RULES:
        for path in sorted((root / folder).glob(pattern)):
            if not path.is_file():
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                where = f"{path.relative_to(root)}:{number}:"
                match = INCLUDE.match(line)
                if match and not allowed(match.group(1), own_folders, json_allowed):
                    faults.append(f"{where} {match.group(1)}")
                elif not match and details_refused:
                    faults.extend(f"{where} names {detail.group(0)}" for detail in LINUX_DETAIL.finditer(line))
    faults.extend(includes_back(root))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
