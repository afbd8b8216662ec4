#!/usr/bin/env bash
# cmake/release.cmake as a release's CHANGELOG.md meets it: the first heading names the
# version and the date, and the files are dated SOURCE_DATE_EPOCH or that date at noon UTC. A
# heading of another form, a date that is no day or a SOURCE_DATE_EPOCH that is no count of
# seconds stops the configure, naming what is wrong, rather than dating the release nothing.
# Then the Debian changelog that package/debian_doc.cmake makes of it.
#   release_version_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
cat >"$work/release.cmake" <<SCRIPT
include("$source/cmake/release.cmake")
halvedo_release("$work/CHANGELOG.md" version date epoch)
message(NOTICE "\${version} \${date} \${epoch}")
SCRIPT
# Each case: its name, the first heading, SOURCE_DATE_EPOCH (- for unset), and what comes
# back: the version, date and epoch, or "error: " and a word of the message.
while IFS='|' read -r name heading epoch wanted; do
  printf '# Changes\n\n%s\n\n- An entry.\n\n## 0.9.0 (2026-01-01)\n' "$heading" \
    >"$work/CHANGELOG.md"
  environment=(env -u SOURCE_DATE_EPOCH)
  [ "$epoch" = - ] || environment=(env SOURCE_DATE_EPOCH="$epoch")
  status=0
  got=$("${environment[@]}" cmake -P "$work/release.cmake" 2>&1) || status=$?
  # CMake wraps a message's lines, at a long path too: a word may be split over two.
  flat=$(tr -s '[:space:]' ' ' <<<"$got")
  if [[ "$wanted" == "error: "* ]]; then
    [ "$status" -ne 0 ] && grep -qF "${wanted#error: }" <<<"$flat" ||
      { echo "FAIL $name: exit status $status, expected an error naming '${wanted#error: }';" \
          "got: $got"; exit 1; }
  else
    [ "$status" -eq 0 ] && [ "$got" = "$wanted" ] ||
      { echo "FAIL $name: exit status $status, got '$got', expected '$wanted'"; exit 1; }
  fi
  echo "ok   $name: $(grep -oF "${wanted#error: }" <<<"$flat" | head -1)"
done <<TABLE
a release|## 1.0.0 (2026-12-25)|-|1.0.0 2026-12-25 1798200000
the builder's epoch|## 1.0.0 (2026-12-25)|1700000000|1.0.0 2026-12-25 1700000000
two-part version|## 1.0 (2026-12-25)|-|error: MAJOR.MINOR.PATCH
no date|## 1.0.0|-|error: MAJOR.MINOR.PATCH
a date that is no day|## 1.0.0 (2026-13-45)|-|error: 2026-13-45
an epoch that is no number|## 1.0.0 (2026-12-25)|noon|error: SOURCE_DATE_EPOCH
an empty epoch|## 1.0.0 (2026-12-25)||error: SOURCE_DATE_EPOCH
TABLE

# The Debian changelog made from it (package/debian_doc.cmake): one entry per heading, each
# holding its own items; a heading that names no release stops it, rather than its items
# being filed under the release above it.
while IFS='|' read -r name older wanted; do
  printf '# Changes\n\n## 1.1.0 (2027-01-02)\n\n- Newer.\n\n%s\n\n- Older.\n' "$older" \
    >"$work/CHANGELOG.md"
  rm -rf "$work/debian"
  status=0
  got=$(cmake -DCHANGELOG="$work/CHANGELOG.md" -DLICENSE="$source/LICENSE" \
    -DMAINTAINER="A <a@example.org>" -DOUT="$work/debian" -P "$source/package/debian_doc.cmake" \
    2>&1) || status=$?
  flat=$(tr -s '[:space:]' ' ' <<<"$got")
  if [[ "$wanted" == "error: "* ]]; then
    [ "$status" -ne 0 ] && grep -qF "${wanted#error: }" <<<"$flat" ||
      { echo "FAIL changelog, $name: exit status $status, expected an error naming" \
          "'${wanted#error: }'; got: $got"; exit 1; }
    echo "ok   changelog, $name: $(grep -oF "${wanted#error: }" <<<"$flat" | head -1)"
  else
    entries=$(gzip -dc "$work/debian/changelog.gz" | grep -E '^(halvedo|  \*)' | tr '\n' '|')
    [ "$status" -eq 0 ] && [ "$entries" = "$wanted" ] ||
      { echo "FAIL changelog, $name: exit status $status, entries '$entries'," \
          "expected '$wanted'"; exit 1; }
    echo "ok   changelog, $name: $entries"
  fi
done <<TABLE
two releases|## 1.0.0 (2026-12-25)|$(printf 'halvedo (%s) unstable; urgency=medium|  * %s|' \
  1.1.0 Newer. 1.0.0 Older.)
a heading of no release|## Older notes|error: ## Older notes
an older date that is no day|## 1.0.0 (2026-02-30)|error: 2026-02-30
TABLE
