#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The ConfigMaps pages-configmaps.py makes from the pages as files (the pages target's folder):
one for each NNN.html, each a valid ConfigMap by the API's types, its response.body the file's
bytes exactly; and one for each page examples/envoy-gateway-error-pages.yaml names. A page
changed after the ConfigMaps were made must be told apart.
Usage: check_pages_configmaps.py PAGES-FOLDER"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

import yaml

try:
    import api_types
except ImportError as e:
    print(f"skipped: {e} (apt-get install python3-kubernetes)")
    sys.exit(77)

HERE = pathlib.Path(__file__).parent


def made_from(folder):
    out = subprocess.run([sys.executable, str(HERE / "pages-configmaps.py"), str(folder)],
                         check=True, capture_output=True).stdout
    return {doc["metadata"]["name"]: doc for doc in yaml.safe_load_all(out) if doc}


def differences(maps, folder):
    """Each page of FOLDER that has no ConfigMap in MAPS, or not one of its bytes."""
    problems = []
    for page in sorted(folder.glob("[0-9][0-9][0-9].html")):
        doc = maps.get(f"vostrane-page-{page.stem}")
        if doc is None:
            problems.append(f"no ConfigMap for {page.name}")
        elif doc["data"]["response.body"].encode("utf-8") != page.read_bytes():
            problems.append(f"vostrane-page-{page.stem} is not {page.name} byte for byte")
    return problems


def main():
    folder = pathlib.Path(sys.argv[1])
    if not (folder / "404.html").is_file():
        print(f"FAILED: {folder} has no 404.html: the pages target did not write the pages as files")
        return 1
    maps = made_from(folder)
    problems = [p for name, doc in maps.items() for p in api_types.problems_of(doc, name)]
    problems += differences(maps, folder)
    policy = yaml.safe_load((HERE / "examples" / "envoy-gateway-error-pages.yaml").read_text())
    for override in policy["spec"]["responseOverride"]:
        name = override["response"]["body"]["valueRef"]["name"]
        if name not in maps:
            problems.append(f"envoy-gateway-error-pages.yaml names {name}, which no page makes")
    # The control: the ConfigMaps against a copy of the pages with one byte more in 404.html.
    with tempfile.TemporaryDirectory() as copy:
        copy = pathlib.Path(copy)
        for page in folder.glob("*.html"):
            shutil.copy(page, copy / page.name)
        (copy / "404.html").write_bytes((folder / "404.html").read_bytes() + b" ")
        if not differences(maps, copy):
            problems.append("the comparison cannot tell a changed page")
    for p in problems:
        print("FAILED:", p)
    print(f"{len(maps)} ConfigMaps made from the pages in {folder}, each its file byte for byte: {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
