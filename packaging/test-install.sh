#!/usr/bin/env bash
# Install and packaging checks, as a host's developer or a packager meets
# the library:
#   1. the library-only configure (tests, tool and benchmarks off) looks for
#      no package, builds and installs the library's files only;
#   2. `cmake --install --prefix` of the library and the tool: the file list,
#      the SONAME and its links, the exports, the tool running from the
#      prefix (moved, too), its man page and its bash completion;
#   3. examples/encode_file.c built against that prefix through find_package
#      (a separate CMake project) and through pkg-config (a plain cc line),
#      run, and its output checked; the CMake package's version rules;
#   4. `make package`: lintian finds no error, the packages unpacked with
#      dpkg -x hold the expected files, kxpcm --version runs there against
#      the packaged library, and the example builds against the packaged
#      development files.
# Run from the top of the source tree (make test-install installs what it
# needs first). Every check says ok or FAIL; the run fails if any failed.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
version=$(sed -n '/^project.kx_enc_pcm VERSION /s/.* VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
soversion=${version%%.*}
libversion=$(echo "$version" | cut -d. -f1-3)
toolversion=$libversion
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d "${TMPDIR:-/tmp}/kx-test-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
export CMAKE_GENERATOR=Ninja
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
# check DESCRIPTION COMMAND...: the command must succeed.
check() {
  local what=$1
  shift
  if "$@" >"$work/check.log" 2>&1; then ok "$what"; else bad "$what"; sed 's/^/    /' "$work/check.log"; fi
}
# same_list DESCRIPTION EXPECTED_FILE ACTUAL_FILE
same_list() {
  if diff -u "$2" "$3" >"$work/diff.log"; then ok "$1"; else bad "$1"; sed 's/^/    /' "$work/diff.log"; fi
}
# Every file, link and folder below a root, one per line, sorted.
listing() { (cd "$1" && find . -mindepth 1 | sed 's|^\./||' | LC_ALL=C sort); }
section() { echo; echo "== $*"; }

# The defined dynamic symbols of a shared library.
exports_of() { nm -D --defined-only "$1" | awk '{print $3}' | LC_ALL=C sort; }
printf '%s\n' pcmOutAudioCheckFirst pcmOutAudioCheckNext pcmOutAudioCheckSettings pcmOutAudioChkSettings \
  pcmOutAudioDefaults pcmOutAudioDone pcmOutAudioFree pcmOutAudioGetAPIExt pcmOutAudioGetLastErrString \
  pcmOutAudioInit pcmOutAudioNew pcmOutAudioPutBytes pcmOutAudioPutBytesEx | LC_ALL=C sort >"$work/exports.expected"

# The library's files in a prefix, for a library folder LIBDIR.
library_files() {
  local libdir=$1
  printf '%s\n' include include/kx_enc_pcm.h "$libdir/libkx_enc_pcm.so" "$libdir/libkx_enc_pcm.so.$soversion" \
    "$libdir/libkx_enc_pcm.so.$libversion" "$libdir/cmake" "$libdir/cmake/kx_enc_pcm" \
    "$libdir/cmake/kx_enc_pcm/kx_enc_pcm-config-version.cmake" "$libdir/cmake/kx_enc_pcm/kx_enc_pcm-config.cmake" \
    "$libdir/cmake/kx_enc_pcm/kx_enc_pcm-targets-release.cmake" "$libdir/cmake/kx_enc_pcm/kx_enc_pcm-targets.cmake" \
    "$libdir/pkgconfig" "$libdir/pkgconfig/kx_enc_pcm.pc"
  local d=$libdir
  echo "$d"
  while [[ $d == */* ]]; do d=${d%/*}; echo "$d"; done
}
tool_files() {
  printf '%s\n' bin bin/kxpcm share share/bash-completion share/bash-completion/completions \
    share/bash-completion/completions/kxpcm share/man share/man/man1 share/man/man1/kxpcm.1.gz
}

# The SONAME, the links and the exports of an installed library.
check_library() {
  local dir=$1
  local real=$dir/libkx_enc_pcm.so.$libversion
  check "SONAME of $real is libkx_enc_pcm.so.$soversion" \
    bash -c "readelf -d '$real' | grep -q 'Library soname: \[libkx_enc_pcm.so.$soversion\]'"
  check "libkx_enc_pcm.so -> .so.$soversion -> .so.$libversion" \
    bash -c "[ \"\$(readlink '$dir/libkx_enc_pcm.so')\" = libkx_enc_pcm.so.$soversion ] &&
             [ \"\$(readlink '$dir/libkx_enc_pcm.so.$soversion')\" = libkx_enc_pcm.so.$libversion ]"
  exports_of "$real" >"$work/exports.actual"
  same_list "the installed library exports exactly the 13 functions" "$work/exports.expected" "$work/exports.actual"
}

# Runs an encode_file binary and checks its output and stream.
check_example() {
  local what=$1 exe=$2
  check "$what: encode_file's frames and file agree" \
    cmake -DEXAMPLE="$exe" -DWORK="$work/run-$(basename "$(dirname "$exe")")" -P "$src/examples/check_encode_file.cmake"
}

# The shared library a program loads, as the dynamic loader resolves it.
loaded_library() { ldd "$1" | awk '/libkx_enc_pcm\.so/ {print $3}'; }
check_loads() {
  local exe=$1 dir=$2 got
  got=$(loaded_library "$exe")
  if [[ $(readlink -f "$got") == "$(readlink -f "$dir")"/libkx_enc_pcm.so.* ]]; then
    ok "$(basename "$exe") loads the library from $dir"
  else
    bad "$(basename "$exe") loads '$got', not the library in $dir"
  fi
}

CFLAGS_STRICT="-std=c99 -Wall -Wextra -Wpedantic -Werror"

# ----------------------------------------------------------------------
section "library-only configure: -DKX_BUILD_TESTS=OFF -DKX_BUILD_TOOLS=OFF -DKX_BUILD_BENCH=OFF"
check "library-only configure" \
  cmake -S "$src" -B "$work/lib-only" -DCMAKE_BUILD_TYPE=Release \
  -DKX_BUILD_TESTS=OFF -DKX_BUILD_TOOLS=OFF -DKX_BUILD_BENCH=OFF \
  --trace-format=json-v1 --trace-redirect="$work/lib-only.trace"
# What the project's own files look for while configuring: no package, no
# library, no header, and no program but gzip (Essential on Debian; the
# configure goes on without it).
grep -E '"cmd":"(find_package|find_library|find_path|find_file|find_program|find_dependency|pkg_check_modules|pkg_search_module)"' \
  "$work/lib-only.trace" | grep -F "\"file\":\"$src/" | grep -vF '"args":["KX_GZIP","gzip"],' >"$work/lib-only.finds" || true
if [[ -s $work/lib-only.finds ]]; then
  bad "the library-only configure looks for things beyond a compiler and CMake:"
  sed 's/^/    /' "$work/lib-only.finds"
else
  ok "the library-only configure looks for no package, library, header or program"
fi
check "library-only build" cmake --build "$work/lib-only"
check "library-only install" cmake --install "$work/lib-only" --prefix "$work/lib-prefix"
library_files lib | LC_ALL=C sort >"$work/expected"
listing "$work/lib-prefix" >"$work/actual"
same_list "the library-only install holds the library's files only" "$work/expected" "$work/actual"

# ----------------------------------------------------------------------
section "cmake --install --prefix of the library and the tool"
check "configure (tests and benchmarks off)" \
  cmake -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DKX_WERROR=ON -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF
check "build" cmake --build "$work/build"
prefix=$work/prefix
check "install into $prefix" cmake --install "$work/build" --prefix "$prefix"
{ library_files lib; tool_files; } | LC_ALL=C sort -u >"$work/expected"
listing "$prefix" >"$work/actual"
same_list "the prefix holds the library, header, CMake package, pkg-config file, tool, man page and completion" \
  "$work/expected" "$work/actual"
check "no static or internal library is installed" \
  bash -c "! find '$prefix' -name '*.a' -o -name '*internal*' -o -name '*objects*' | grep ."
check_library "$prefix/lib"
check "kxpcm has the RUNPATH \$ORIGIN/../lib" \
  bash -c "readelf -d '$prefix/bin/kxpcm' | grep -q 'Library runpath: \[\$ORIGIN/../lib\]'"
check_loads "$prefix/bin/kxpcm" "$prefix/lib"
check "kxpcm info runs from the prefix" \
  bash -c "'$prefix/bin/kxpcm' info | grep -qx 'kx_enc_pcm version: $version'"
check "kxpcm writes and verifies an MPEG-TS from the prefix (FFmpeg's libraries loaded when needed)" \
  bash -c "'$prefix/bin/kxpcm' encode --tone 0.5 -q -o '$work/prefix-tone.ts' && '$prefix/bin/kxpcm' verify -q '$work/prefix-tone.ts'"
check "kxpcm --version runs from the prefix" \
  bash -c "'$prefix/bin/kxpcm' --version | head -2 | tr '\n' ' ' | grep -qx 'kxpcm $toolversion kx_enc_pcm $version '"

section "the man page"
page=$prefix/share/man/man1/kxpcm.1.gz
check "the man page is gzip -9 without name or time" \
  bash -c "gzip -t '$page' && [ \"\$(od -An -tu1 -j3 -N1 '$page' | tr -d ' ')\" = 0 ] &&
           [ \"\$(od -An -tu1 -j4 -N4 '$page' | tr -s ' ' | tr -d '\n')\" = ' 0 0 0 0' ] &&
           [ \"\$(od -An -tu1 -j8 -N1 '$page' | tr -d ' ')\" = 2 ]"
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" >"$work/man.txt" 2>"$work/man.err" || true
if [[ -s $work/man.txt && ! -s $work/man.err ]]; then
  ok "man renders the page without a warning"
else
  bad "man's warnings on the page:"
  sed 's/^/    /' "$work/man.err"
fi
# The page as plain text on one long line per paragraph (no hyphenation,
# no breaks), typographic quotes and dashes as the help's ASCII.
zcat "$page" | groff -man -Tutf8 -P-cbou -rLL=2000n -rHY=0 2>/dev/null |
  LC_ALL=C sed -e 's/\xe2\x80\x90/-/g' -e 's/\xe2\x88\x92/-/g' -e "s/\xe2\x80\x99/'/g" -e 's/\xe2\x80\x98/`/g' >"$work/man.plain"
tr -s ' \n' ' ' <"$work/man.plain" >"$work/man.flat"
check "the page says the tool's version" grep -q "kxpcm $toolversion" "$work/man.plain"
commands=$("$prefix/bin/kxpcm" --help | sed -n '/^Subcommands:$/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
check "kxpcm --help lists commands" test -n "$commands"
missing=
for command in $commands; do
  grep -q "^   kxpcm $command\$" "$work/man.plain" || missing+=" section:$command"
  for option in $("$prefix/bin/kxpcm" "$command" --help | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' ' '); do
    grep -qe "$option" "$work/man.plain" || missing+=" $command:$option"
  done
  # Each option's description, as the help words it.
  while IFS= read -r description; do
    grep -qF -- "$description" "$work/man.flat" || missing+=" $command:'$description'"
  done < <("$prefix/bin/kxpcm" "$command" --help | sed -n 's/^  -.\{27\}\(..*\)$/\1/p' | tr -s ' ' | sed 's/^ //')
done
if [[ -z $missing ]]; then
  ok "the page has a section for every command, with each option and its description from the help"
else
  bad "the page lacks:$missing"
fi

section "bash completion"
completion=$prefix/share/bash-completion/completions/kxpcm
# complete WORDS...: what the completion offers for the last word.
complete_words() {
  PATH="$prefix/bin:$PATH" bash -c '
    source /usr/share/bash-completion/bash_completion 2>/dev/null || true
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _kxpcm kxpcm "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$@" | LC_ALL=C sort | tr '\n' ' '
}
expect_completion() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@")
  if [[ $got == "$want" ]]; then ok "complete '$*' -> $want"; else bad "complete '$*' -> '$got', not '$want'"; fi
}
expect_completion "encode " kxpcm en
expect_completion "check decode demo encode info inspect profiles targets verify " kxpcm ""
expect_completion "--version " kxpcm --ver
expect_completion "--format " kxpcm encode --form
expect_completion "--json " kxpcm profiles --j
expect_completion "302m 331m 382m dvd hdmv lpcm " kxpcm encode --format ""
expect_completion "m2ts none ps ts " kxpcm verify --container ""
touch "$work/completion-take1.302m"
for command in verify inspect decode; do
  expect_completion "$work/completion-take1.302m " kxpcm "$command" "$work/completion-take"
done
expect_completion "xdcam-dv xdcam-ex xdcam-hd xdcam-hd-8ch xdcam-imx " kxpcm check --profile xdcam
# Every value the completion offers for an option with fixed choices is one
# the tool takes.
for option in --format --fps --bits --rate --dither --channel-order; do
  values=$(complete_words kxpcm encode "$option" "")
  if [[ -z $values ]]; then bad "no values completed for encode $option"; continue; fi
  refused=
  for value in $values; do
    case $option in
      --format) args=(--format "$value") ;;
      --rate) args=(--rate "$value") ;;
      *) args=(--format 302m "$option" "$value") ;;
    esac
    "$prefix/bin/kxpcm" encode --tone 0.1 -q -y -o "$work/completion.out" "${args[@]}" >/dev/null 2>&1 ||
      refused+=" $value"
  done
  if [[ -z $refused ]]; then ok "kxpcm encode takes every completed $option value ($values)"; else
    bad "kxpcm encode refuses the completed $option values:$refused"; fi
done

# ----------------------------------------------------------------------
section "examples/encode_file.c against the prefix"
check "find_package project: configure" \
  cmake -S "$src/examples" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Wpedantic -Werror"
check "find_package project: kx_enc_pcm_DIR is the prefix's package" \
  grep -qx "kx_enc_pcm_DIR:PATH=$prefix/lib/cmake/kx_enc_pcm" "$work/example-cmake/CMakeCache.txt"
check "find_package project: build" cmake --build "$work/example-cmake"
check_loads "$work/example-cmake/encode_file" "$prefix/lib"
check_example "find_package build" "$work/example-cmake/encode_file"
check "find_package project: its ctest" ctest --test-dir "$work/example-cmake" --output-on-failure

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
check "pkg-config knows kx_enc_pcm $version" bash -c "[ \"\$(pkg-config --modversion kx_enc_pcm)\" = $version ]"
check "pkg-config's flags name the prefix" \
  bash -c "[ \"\$(echo \$(pkg-config --cflags --libs kx_enc_pcm))\" = '-I$prefix/include -L$prefix/lib -lkx_enc_pcm' ]"
mkdir -p "$work/example-pc"
# shellcheck disable=SC2046
check "pkg-config: cc examples/encode_file.c \$(pkg-config --cflags --libs kx_enc_pcm)" \
  cc $CFLAGS_STRICT "$src/examples/encode_file.c" $(pkg-config --cflags --libs kx_enc_pcm) -o "$work/example-pc/encode_file"
unset PKG_CONFIG_PATH
LD_LIBRARY_PATH=$prefix/lib check_loads "$work/example-pc/encode_file" "$prefix/lib"
LD_LIBRARY_PATH=$prefix/lib check_example "pkg-config build" "$work/example-pc/encode_file"
check "both builds write the same stream" cmp "$work/run-example-cmake/tone.382m" "$work/run-example-pc/tone.382m"
check "kxpcm writes a stream of the same size for the same settings" \
  bash -c "'$prefix/bin/kxpcm' encode --tone 1 --profile xdcam-hd --fps 25 -q -o '$work/kxpcm.382m' &&
           [ \$(stat -c %s '$work/kxpcm.382m') = \$(stat -c %s '$work/run-example-pc/tone.382m') ]"

section "the CMake package's version rules"
mkdir -p "$work/version-probe"
cat >"$work/version-probe/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(version_probe LANGUAGES NONE)
find_package(kx_enc_pcm ${WANT} CONFIG REQUIRED)
EOF
for want in 10 10.5 10.5.17 "$version"; do
  check "find_package(kx_enc_pcm $want) finds $version" \
    cmake -S "$work/version-probe" -B "$work/version-probe/b-$want" -DCMAKE_PREFIX_PATH="$prefix" -DWANT="$want"
done
for want in 9 11 10.6; do
  check "find_package(kx_enc_pcm $want) refuses $version" \
    bash -c "! cmake -S '$work/version-probe' -B '$work/version-probe/b-$want' -DCMAKE_PREFIX_PATH='$prefix' -DWANT=$want"
done

section "the prefix, moved"
mv "$prefix" "$work/moved"
moved=$work/moved
check_loads "$moved/bin/kxpcm" "$moved/lib"
check "kxpcm info runs from the moved prefix" bash -c "'$moved/bin/kxpcm' info | grep -qx 'kx_enc_pcm version: $version'"
check "find_package finds the moved prefix's package" \
  cmake -S "$work/version-probe" -B "$work/version-probe/b-moved" -DCMAKE_PREFIX_PATH="$moved" -DWANT=10.5

# ----------------------------------------------------------------------
section "Debian packages: make package"
check "make package" make -C "$src" package
debs=("$src/build/package/libkx-enc-pcm${soversion}_${version}_amd64.deb"
  "$src/build/package/libkx-enc-pcm-dev_${version}_amd64.deb"
  "$src/build/package/kxpcm_${version}_amd64.deb")
for deb in "${debs[@]}"; do check "$(basename "$deb") is built" test -f "$deb"; done
lintian "${debs[@]}" >"$work/lintian.log" 2>&1 || true
sed 's/^/    lintian: /' "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then bad "lintian reports errors"; else ok "lintian reports no error"; fi

check "libkx-enc-pcm$soversion: section libs, shlibs" \
  bash -c "[ \"\$(dpkg-deb -f '${debs[0]}' Section)\" = libs ] &&
           dpkg-deb --ctrl-tarfile '${debs[0]}' | tar -xO ./shlibs |
             grep -qx 'libkx_enc_pcm $soversion libkx-enc-pcm$soversion (>= $version)'"
check "libkx-enc-pcm$soversion: the ldconfig trigger" \
  bash -c "dpkg-deb --ctrl-tarfile '${debs[0]}' | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig'"
check "libkx-enc-pcm$soversion: shlibdeps found libc6" \
  bash -c "dpkg-deb -f '${debs[0]}' Depends | grep -q 'libc6 (>='"
check "libkx-enc-pcm-dev depends on libkx-enc-pcm$soversion (= $version)" \
  bash -c "dpkg-deb -f '${debs[1]}' Depends | grep -q 'libkx-enc-pcm$soversion (= $version)'"
check "kxpcm depends on libkx-enc-pcm$soversion (= $version), libsndfile1, libsoxr0 and libavformat" \
  bash -c "deps=\$(dpkg-deb -f '${debs[2]}' Depends) && [[ \$deps == *'libkx-enc-pcm$soversion (= $version)'* &&
           \$deps == *libsndfile1* && \$deps == *libsoxr0* && \$deps == *libstdc++6* &&
           \$deps == *libavformat[0-9]* && \$deps == *libavcodec[0-9]* && \$deps == *libavutil[0-9]* ]]"

root=$work/root
for deb in "${debs[@]}"; do
  name=$(dpkg-deb -f "$deb" Package)
  mkdir -p "$work/unpacked/$name"
  dpkg -x "$deb" "$work/unpacked/$name"
  dpkg -x "$deb" "$root"
  listing "$work/unpacked/$name" >"$work/actual"
  case $name in
    libkx-enc-pcm-dev)
      echo usr; library_files "lib/$multiarch" | grep -v "libkx_enc_pcm.so.$soversion" | sed 's|^|usr/|' ;;
    libkx-enc-pcm*)
      printf '%s\n' usr usr/lib "usr/lib/$multiarch" "usr/lib/$multiarch/libkx_enc_pcm.so.$soversion" \
        "usr/lib/$multiarch/libkx_enc_pcm.so.$libversion" ;;
    kxpcm) echo usr; tool_files | sed 's|^|usr/|' ;;
  esac >"$work/expected"
  printf '%s\n' usr/share usr/share/doc "usr/share/doc/$name" "usr/share/doc/$name/changelog.gz" \
    "usr/share/doc/$name/copyright" >>"$work/expected"
  LC_ALL=C sort -u -o "$work/expected" "$work/expected"
  same_list "$name holds exactly its files" "$work/expected" "$work/actual"
done
check_library "$root/usr/lib/$multiarch"
check "kxpcm has the RUNPATH \$ORIGIN/../lib/$multiarch" \
  bash -c "readelf -d '$root/usr/bin/kxpcm' | grep -q 'Library runpath: \[\$ORIGIN/../lib/$multiarch\]'"
check_loads "$root/usr/bin/kxpcm" "$root/usr/lib/$multiarch"
check "kxpcm --version runs from the unpacked packages" \
  bash -c "'$root/usr/bin/kxpcm' --version | head -2 | tr '\n' ' ' | grep -qx 'kxpcm $toolversion kx_enc_pcm $version '"
check "the packaged pkg-config file names /usr" \
  bash -c "grep -qx 'prefix=/usr' '$root/usr/lib/$multiarch/pkgconfig/kx_enc_pcm.pc' &&
           grep -qx 'libdir=\${exec_prefix}/lib/$multiarch' '$root/usr/lib/$multiarch/pkgconfig/kx_enc_pcm.pc'"
check "find_package project against the unpacked packages: configure and build" \
  bash -c "cmake -S '$src/examples' -B '$work/example-deb' -DCMAKE_PREFIX_PATH='$root/usr' >/dev/null &&
           cmake --build '$work/example-deb' >/dev/null"
check_loads "$work/example-deb/encode_file" "$root/usr/lib/$multiarch"
check_example "build against the packages" "$work/example-deb/encode_file"

echo
echo "test-install: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
