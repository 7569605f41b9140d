#!/usr/bin/env bash
# Makes the relinking kit of one release binary: glibc is linked statically,
# and the LGPL lets users relink the program with a modified glibc. The kit
# holds the program's own object files and static archive, the libcurl (and,
# for aarch64, yaml-cpp) archive built for it, the exact link command as a
# script, and a README. The other libraries are Debian's, at the versions
# its README lists. Usage: relink-kit.sh ARCH BUILD_DIR CURL_PREFIX OUT.tar.gz
set -euo pipefail
arch=$1 build=$2 prefix=$3 out=$4

kit=$(mktemp -d)
trap 'rm -rf "$kit"' EXIT
name=orvane-relink-$arch
mkdir -p "$kit/$name/obj" "$kit/$name/lib"

# The link command as the build ran it, with this kit's paths.
command=$(ninja -C "$build" -t commands orvane | tail -n 1 | sed 's/^: && //; s/ && :$//')
objects=$(echo "$command" | tr ' ' '\n' | grep -E '^CMakeFiles/.*\.o$')
for o in $objects liborvane_core.a; do
  cp "$build/$o" "$kit/$name/obj/$(basename "$o")"
  command=${command//" $o"/" obj/$(basename "$o")"}
done
cp "$prefix/lib/libcurl.a" "$kit/$name/lib/"
command=${command//"$prefix/lib/libcurl.a"/lib/libcurl.a}
yaml=$(echo "$command" | tr ' ' '\n' | grep -E 'libyaml-cpp\.a$')
if [ "$arch" = aarch64 ]; then
  cp "$yaml" "$kit/$name/lib/"
  command=${command//"$yaml"/lib/libyaml-cpp.a}
fi
# Compiler flags that only named the build's directories, and the link map
# (what the release reads the bundled components from).
command=$(echo "$command" | sed -E 's/ -ffile-prefix-map=[^ ]+//g; s/ -Wl,-Map=[^ ]+//g')
compiler=${command%% *}
command='"${CXX:-'"$(basename "$compiler")"'}"'" ${command#* } \"\$@\""

cat > "$kit/$name/link.sh" <<SCRIPT
#!/bin/sh
# Relinks orvane ($arch) exactly as the release was linked; arguments are
# added to the link. To use a modified GNU C Library, name the directory of
# its libc.a first:  sh link.sh -L/path/to/glibc/lib
# The release binary is then: strip --strip-all --remove-section=.comment orvane
set -eu
cd "\$(dirname "\$0")"
$command
SCRIPT
chmod 0755 "$kit/$name/link.sh"
{
  echo "Relinking kit of orvane for $arch"
  echo
  echo "The release binary links the GNU C Library (LGPL-2.1-or-later) statically."
  echo "This kit lets you relink it, for example with a modified glibc:"
  echo
  echo "  sh link.sh                        # ./orvane, linked as the release was"
  echo "  sh link.sh -L/path/to/glibc/lib   # the same with your libc.a"
  echo
  echo "obj/ holds the program's object files and static archive, lib/ the"
  echo "libraries built for it. The other static libraries are those of"
  echo "Debian 12 packages, at these versions (Debian source package, version):"
  echo
  cut -f2,3 "$build/components.tsv" | sort -u | sed 's/^/  /' | tr '\t' ' '
  echo
  echo "Install their -dev packages (for aarch64, the :arm64 ones and"
  echo "g++-aarch64-linux-gnu), or change the paths in link.sh."
} > "$kit/$name/README"
find "$kit/$name" -exec touch -h -d "@${SOURCE_DATE_EPOCH:-0}" {} +
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" -C "$kit" -cf - "$name" |
  gzip -9n > "$out"
