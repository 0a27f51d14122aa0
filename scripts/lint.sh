#!/usr/bin/env bash
# Checks the project's own C++ sources with clang-format (layout) and clang-tidy
# (the checks of .clang-tidy), using the normal build's compile_commands.json,
# and that every relative link in README.md and docs/*.md names a file that
# exists (with the layout check). Generated code and build folders are not
# looked at. Any finding fails the run.
#
#   scripts/lint.sh [--format-only | --tidy-only] [FILE...]
#
# Without FILEs it checks every tracked or new, not ignored source file.
set -euo pipefail
cd "$(dirname "$0")/.."

format=1 tidy=1
case ${1:-} in
  --format-only) tidy=0 && shift ;;
  --tidy-only) format=0 && shift ;;
esac

if (($# > 0)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h' | sort -u)
  # No files means no git or no checkout: a check of nothing would pass.
  if ((${#files[@]} == 0)); then
    echo "lint: no sources found (is this a git checkout, with git installed?)" >&2
    exit 1
  fi
fi

status=0
if ((format)); then
  echo "== clang-format (${#files[@]} files)"
  clang-format-19 --dry-run -Werror "${files[@]}" || status=1
fi

if ((format)); then
  echo "== links in README.md and docs/*.md"
  for md in README.md docs/*.md; do
    # Links outside code: fenced blocks and `spans` are left out.
    # shellcheck disable=SC2016  # the backquotes are sed's, not the shell's
    while IFS= read -r target; do
      path=${target%%#*}
      [[ -z $path || $path == *://* || $path == mailto:* ]] && continue
      if [[ ! -e $(dirname "$md")/$path ]]; then
        echo "$md: link to a missing file: $target" >&2
        status=1
      fi
    done < <(awk '/^[[:space:]]*(```|~~~)/ { fence = !fence; next } !fence' "$md" |
      sed 's/`[^`]*`//g' | grep -oE '\]\([^) ]+' | sed 's/^](//')
  done
fi

if ((tidy)); then
  # The compile commands, and the generated catalogue header that sources include.
  cmake --preset normal >/dev/null
  cmake --build --preset normal --target kolvi_proto >/dev/null
  sources=()
  for f in "${files[@]}"; do
    [[ $f == *.cpp ]] && sources+=("$f")
  done
  echo "== clang-tidy (${#sources[@]} sources, our headers through them)"
  tidy_one() {
    local args=(--quiet "$1" -p build)
    # The example builds elsewhere, against an installed package; here the same
    # headers come from the source tree.
    if [[ $1 == examples/* ]]; then
      args=(--quiet "$1" -- -std=c++23 -Wall -Wextra -Wpedantic -Iinternal -I. -Ibuild/proto)
    fi
    # A file's findings are printed at once, so parallel runs do not mix.
    local out rc=0
    out=$(clang-tidy-19 "${args[@]}" 2>&1) || rc=$?
    grep -v -e '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$' <<<"$out" || true
    return "$rc"
  }
  export -f tidy_one
  printf '%s\0' "${sources[@]}" |
    xargs -0 -n 1 -P "${KOLVI_LINT_JOBS:-4}" bash -c 'tidy_one "$1"' _ || status=1
fi

if ((status)); then
  echo "== lint found problems" >&2
else
  echo "== lint clean"
fi
exit "$status"
