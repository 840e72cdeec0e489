#!/usr/bin/env bash
# The style checks CI runs before the tests: ruff (lint and format) over the Python, and
# clang-format over src/, with the versions pinned in pyproject.toml's `dev` extra.  They run
# in an environment of their own (.venv-style), so the package is not built for them.
#
#   bash scripts/style.sh          check, as CI does
#   bash scripts/style.sh --fix    apply ruff's fixes and both formatters in place
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-style
if [ ! -x "$venv/bin/ruff" ] || [ ! -x "$venv/bin/clang-format" ]; then
    python3 -m venv "$venv"
    python3 -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["dev"]))' \
        > "$venv/dev-requirements.txt"
    "$venv/bin/pip" install -q -r "$venv/dev-requirements.txt"
fi

mapfile -t cxx < <(git ls-files 'src/*.cpp' 'src/*.h')
if [ "${1:-}" = "--fix" ]; then
    "$venv/bin/ruff" check --fix .
    "$venv/bin/ruff" format .
    "$venv/bin/clang-format" -i "${cxx[@]}"
else
    "$venv/bin/ruff" check .
    "$venv/bin/ruff" format --check .
    "$venv/bin/clang-format" --dry-run -Werror "${cxx[@]}"
fi
echo "style: ruff and clang-format clean"
