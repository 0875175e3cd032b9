#!/usr/bin/env bash
# Long and large movies, checked end to end:
#
#   1. a cram16 movie of 100,000 frames (one 8x8 picture named 100,000 times)
#      that ffprobe counts in full, with the time and peak memory it took,
#      and the same 100,000 pictures through a pipe (reelwick -stdin), which
#      must give the same movie to the byte;
#   2. an rgb24 movie of 1920x1080 frames, as many as fit below 2,147,483,647
#      bytes, that ffprobe reads in full;
#   3. the same with one frame more, which must stop with status 6 and the
#      line about the 2 GiB limit, leaving a closed movie of the frames that
#      fit, below the limit;
#   4. with -index, 420 such frames (2.6 GB): an OpenDML movie of three RIFFs
#      that ffprobe and GStreamer read in full, its last frame exact.
#
#   scripts/long_movies.sh [--frames-only]   (--frames-only: step 1 alone)
#
# Needs ffprobe (package ffmpeg). It builds reelwick in build-long unless
# REELWICK_BIN names a built binary. Time and peak memory come from GNU time
# (/usr/bin/time, package "time") and are left out without it. Steps 2 and 3
# need about 2.2 GB of free disk in $TMPDIR and step 4 about 2.7 GB; they are
# skipped, saying so, when there is less. Every file it makes is deleted at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
frames_only=0
[[ ${1:-} == --frames-only ]] && frames_only=1

if ! command -v ffprobe >/dev/null; then
  echo "long_movies: ffprobe is missing (package ffmpeg); nothing checked" >&2
  exit 1
fi
timed=(/usr/bin/time -v -o time.txt)
if [[ ! -x /usr/bin/time ]]; then
  echo "long_movies: GNU time is missing (package time): no time or peak memory figures"
  timed=()
fi

bin=${REELWICK_BIN:-}
if [[ -z $bin ]]; then
  build=$root/build-long
  cmake -S "$root" -B "$build" -DREELWICK_WERROR=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target reelwick >/dev/null
  bin=$build/reelwick
fi
bin=$(realpath "$bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/reelwick-long.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

fail() {
  echo "long_movies: FAIL: $*" >&2
  exit 1
}
# Wall time and peak RSS from GNU time -v's report of the last run.
figures() {
  if ((${#timed[@]})); then
    local wall rss
    wall=$(sed -n 's/^[[:space:]]*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' time.txt)
    rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' time.txt)
    echo "$wall wall, $rss kB peak RSS"
  else
    echo "not timed"
  fi
}
file_size() { stat -c %s "$1"; }
# The RIFF size field, which done() patches to the file length less 8.
riff_size() { od -An -tu4 -j4 -N4 "$1" | tr -d ' '; }
probe_frames() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1"
}

# 1. 100,000 frames. Short relative names keep the command line far below
# ARG_MAX (about 600 kB of names).
n=100000
# A gradient, so the first frame holds blocks of several colours.
samples=""
for ((i = 0; i < 64; ++i)); do samples+=$(printf '\\x%02x\\x40\\x%02x' $((i * 4)) $((255 - i * 4))); done
{ printf 'P6\n8 8\n255\n'; printf "$samples"; } >p.ppm
names=()
for ((i = 0; i < n; ++i)); do names+=(p.ppm); done
status=0
"${timed[@]}" "$bin" -file long.avi "${names[@]}" 2>trace.txt || status=$?
((status == 0)) || { tail -n 3 trace.txt; fail "the $n-frame movie ended with status $status"; }
size=$(file_size long.avi)
[[ $(riff_size long.avi) == $((size - 8)) ]] || fail "the $n-frame movie's RIFF size is not its length"
counted=$(probe_frames long.avi)
[[ $counted == "$n" ]] || fail "ffprobe counts $counted frames of $n"
echo "$n frames: ok, ffprobe counts $counted; $size bytes; $(figures);" \
  "trace of $(wc -l <trace.txt) lines"
# The same pictures as a stream: 100,000 copies of the picture in one pipe,
# made of a block of 1,000 sent 100 times.
for ((j = 0; j < 1000; ++j)); do cat p.ppm; done >block.ppm
status=0
for ((i = 0; i < n / 1000; ++i)); do cat block.ppm; done |
  "${timed[@]}" "$bin" -q -file stream.avi -stdin || status=$?
((status == 0)) || fail "the $n pictures through a pipe ended with status $status"
cmp -s long.avi stream.avi || fail "the $n pictures through a pipe made another movie"
echo "$n pictures through a pipe: ok, the same movie to the byte; $(figures)"
rm -f long.avi stream.avi trace.txt
((frames_only)) && exit 0

free_kb=$(df -Pk . | awk 'NR == 2 { print $4 }')
if ((free_kb < 2800000)); then
  echo "long_movies: only $free_kb kB free in $work; the 2 GiB movies need 2,800,000: skipped"
  exit 0
fi

# 2. Up to the 2 GiB limit with 1920x1080 rgb24 frames. The headers' length is
# measured from a one-frame movie rather than assumed.
w=1920
h=1080
{ printf 'P6\n%d %d\n255\n' $w $h; head -c $((w * h * 3)) /dev/urandom; } >big.ppm
chunk=$((8 + w * h * 3))  # rows of 5760 bytes need no padding
"$bin" -codec rgb24 -file one.avi big.ppm 2>/dev/null
headers=$(($(file_size one.avi) - chunk))
rm -f one.avi
limit=2147483647
fit=$(((limit - headers) / chunk))
echo "1920x1080 rgb24: headers $headers bytes, frame chunks $chunk bytes: $fit frames fit"

names=()
for ((i = 0; i < fit; ++i)); do names+=(big.ppm); done
status=0
"${timed[@]}" "$bin" -codec rgb24 -file large.avi "${names[@]}" 2>/dev/null ||
  status=$?
((status == 0)) || fail "the $fit-frame movie ended with status $status"
size=$(file_size large.avi)
((size == headers + fit * chunk && size <= limit)) || fail "the $fit-frame movie has $size bytes"
[[ $(riff_size large.avi) == $((size - 8)) ]] || fail "the $fit-frame movie's RIFF size is wrong"
counted=$(probe_frames large.avi)
[[ $counted == "$fit" ]] || fail "ffprobe counts $counted frames of $fit"
echo "$fit frames: ok, ffprobe counts $counted; $size bytes ($((limit - size)) below the" \
  "limit); $(figures)"
rm -f large.avi

# 3. One frame more must stop before any size wraps.
names+=(big.ppm)
status=0
"${timed[@]}" "$bin" -codec rgb24 -file over.avi "${names[@]}" 2>trace.txt ||
  status=$?
line=$(tail -n 1 trace.txt)
((status == 6)) || fail "$((fit + 1)) frames ended with status $status, not 6: $line"
[[ $line == "The movie would grow past 2147483647 bytes"* ]] || fail "last line: $line"
size=$(file_size over.avi)
((size <= limit)) || fail "the stopped movie has $size bytes, past the limit"
# A stopped run closes the movie of the frames that fit: never a wrapped size.
((size == headers + fit * chunk)) || fail "the stopped movie has $size bytes"
[[ $(riff_size over.avi) == $((size - 8)) ]] || fail "the stopped movie's RIFF size is wrong"
counted=$(probe_frames over.avi)
[[ $counted == "$fit" ]] || fail "ffprobe counts $counted frames of $fit in the stopped movie"
echo "$((fit + 1)) frames: ok, status 6, closed with the $fit frames that fit ($(figures)): $line"
rm -f over.avi

# 4. Past 2 GiB with an index: an OpenDML movie of several RIFFs.
n=420
{ printf 'P6\n%d %d\n255\n' $w $h; head -c $((w * h * 3)) /dev/urandom; } >last.ppm
names=()
for ((i = 1; i < n; ++i)); do names+=(big.ppm); done
names+=(last.ppm)
status=0
"${timed[@]}" "$bin" -q -codec rgb24 -index -rate 25 -file opendml.avi "${names[@]}" ||
  status=$?
((status == 0)) || fail "the $n-frame indexed movie ended with status $status"
size=$(file_size opendml.avi)
((size > limit)) || fail "the $n-frame indexed movie has only $size bytes"
# The top-level chunks, one after the other: RIFF 'AVI ', then RIFF 'AVIX's.
riffs=""
for ((at = 0; at < size; at += 8 + $(od -An -tu4 -j$((at + 4)) -N4 opendml.avi | tr -d ' '))); do
  riffs+="$(dd if=opendml.avi bs=1 skip=$((at + 8)) count=4 status=none) "
done
[[ $riffs == "AVI  AVIX AVIX " ]] || fail "the indexed movie's RIFFs are: $riffs"
counted=$(probe_frames opendml.avi)
[[ $counted == "$n" ]] || fail "ffprobe counts $counted frames of $n in the indexed movie"
# The last frame, reached through the index, is the last picture to the byte.
want=$(ffmpeg -v error -i last.ppm -pix_fmt rgb24 -f framemd5 - | tail -n1 | awk -F, '{print $6}')
got=$(ffmpeg -v error -sseof -0.2 -i opendml.avi -pix_fmt rgb24 -f framemd5 - | tail -n1 |
  awk -F, '{print $6}')
[[ $got == "$want" ]] || fail "the indexed movie's last frame differs from the last picture"
gst=skipped
if command -v gst-launch-1.0 >/dev/null; then
  gst=$(gst-launch-1.0 -v filesrc location=opendml.avi ! avidemux ! fakesink silent=false 2>&1 |
    grep -c chain || true)
  [[ $gst == "$n" ]] || fail "GStreamer passes $gst frames of $n in the indexed movie"
fi
echo "$n frames with -index: ok, $size bytes in RIFFs $riffs; ffprobe counts $counted," \
  "GStreamer $gst; last frame exact ($(figures))"
