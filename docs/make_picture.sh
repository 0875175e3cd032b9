#!/usr/bin/env bash
# Draws docs/codecs.png, the README's picture of what the codecs do to a
# picture: the first of the quick start's pictures, the same frame of a cram16
# movie as ffmpeg decodes it, the same with -quality 50, and below each a
# 4x enlargement of the part marked with a white frame.
#
#   docs/make_picture.sh [BUILD_DIR]
#
# BUILD_DIR (default: build) is configured if need be, and its `demo` target
# draws the pictures into BUILD_DIR/pictures. Needs cmake, a C++ compiler and
# ffmpeg. Also checks that the rgb24 movie gives back the input pixels exactly.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
out=$root/docs/codecs.png

# The frame shown, and the enlarged part: 80 x 60 pixels whose corner lies on
# the 4 x 4 block grid (a multiple of 4 from the top left, since the height is
# too), where the low sun, the sky and the hills meet.
frame=0
quality=50
crop_w=80 crop_h=60 crop_x=12 crop_y=140
zoom=4

for tool in cmake ffmpeg cmp; do
  command -v "$tool" >/dev/null || { echo "make_picture: $tool is missing" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" >/dev/null
fi
cmake --build "$build" --target demo >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

pictures=("$build"/pictures/frame*.ppm)
picture=${pictures[$frame]}
"$build/reelwick" -file "$tmp/cram16.avi" "${pictures[@]}" 2>"$tmp/cram16.log"
"$build/reelwick" -quality $quality -file "$tmp/quality.avi" "${pictures[@]}" 2>"$tmp/quality.log"
"$build/reelwick" -codec rgb24 -file "$tmp/rgb24.avi" "${pictures[@]}" 2>"$tmp/rgb24.log"

decode() {  # decode MOVIE OUTPUT: frame $frame as packed R, G, B bytes
  ffmpeg -v error -nostdin -y -i "$1" -vf "select=eq(n\\,$frame)" -frames:v 1 \
    -f rawvideo -pix_fmt rgb24 "$2"
}
decode "$tmp/cram16.avi" "$tmp/cram16.rgb"
decode "$tmp/rgb24.avi" "$tmp/rgb24.rgb"
decode "$tmp/quality.avi" "$tmp/quality.rgb"

# The picture's samples are its last width x height x 3 bytes.
read -r width height < <(sed -n 2p "$picture")
tail -c $((width * height * 3)) "$picture" >"$tmp/input.rgb"
if ! cmp -s "$tmp/input.rgb" "$tmp/rgb24.rgb"; then
  echo "make_picture: the rgb24 movie does not give back $picture exactly" >&2
  exit 1
fi
if cmp -s "$tmp/input.rgb" "$tmp/cram16.rgb"; then
  echo "make_picture: the cram16 frame equals the input; nothing to show" >&2
  exit 1
fi

# Each panel gets a 2-pixel white border, so the six sit apart in a 3 x 2 grid.
raw=(-f rawvideo -pixel_format rgb24 -video_size "${width}x${height}")
box="drawbox=x=$((crop_x - 1)):y=$((crop_y - 1)):w=$((crop_w + 2)):h=$((crop_h + 2)):color=white:t=1"
enlarge="crop=$crop_w:$crop_h:$crop_x:$crop_y,scale=$((crop_w * zoom)):$((crop_h * zoom)):flags=neighbor"
border="pad=iw+4:ih+4:2:2:color=white"
ffmpeg -v error -nostdin -y "${raw[@]}" -i "$tmp/input.rgb" "${raw[@]}" -i "$tmp/cram16.rgb" \
  "${raw[@]}" -i "$tmp/quality.rgb" \
  -filter_complex "
    [0:v]split[i1][i2]; [1:v]split[c1][c2]; [2:v]split[q1][q2];
    [i1]$box,$border[a]; [c1]$box,$border[b]; [q1]$box,$border[e];
    [i2]$enlarge,$border[c]; [c2]$enlarge,$border[d]; [q2]$enlarge,$border[f];
    [a][b][e]hstack=3[top]; [c][d][f]hstack=3[bottom]; [top][bottom]vstack,format=rgb24" \
  -frames:v 1 -update 1 -fflags +bitexact -flags:v +bitexact -compression_level 9 "$out"

echo "make_picture: wrote $out ($(wc -c <"$out") bytes) from $picture"
