#!/bin/sh
# cmake --install puts every program into PREFIX/bin, and each one runs from
# there: the programs the build makes at its top level and scripts/corvex-*.
# usage: install_check.sh CMAKE BUILD_DIR SOURCE_DIR PREFIX
set -eu
cmake=$1 build=$2 src=$3 prefix=$4
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
status=0
for p in "$build"/* "$src"/scripts/corvex-*; do
  [ -f "$p" ] && [ -x "$p" ] || continue
  name=$(basename "$p")
  if [ ! -x "$prefix/bin/$name" ]; then
    echo "install: $name is not installed in $prefix/bin" >&2
    status=1
  elif ! "$prefix/bin/$name" --help >/dev/null 2>&1; then
    echo "install: $prefix/bin/$name --help fails" >&2
    status=1
  fi
done
[ -f "$prefix/share/corvex/workflow/Snakefile" ] || { echo "install: the workflow is not installed" >&2; status=1; }
for module in corvex_files.py corvex_table.py; do
  [ -f "$prefix/share/corvex/python/$module" ] || { echo "install: $module is not installed" >&2; status=1; }
done
[ $status = 0 ] && echo "install: every program is in $prefix/bin"
exit $status
