#!/bin/bash
# Rewrites of real files through iedump, each on a copy, checked with exiftool.
#
#   tests/lossless/rewrite_battery.sh IEDUMP FILE...
#
# For every JPEG, MPO and TIFF given: --gps, the five lossless transforms
# (JPEG and MPO only) and a save over the file. Counts per operation the
# files written, refused, refused but changed (must be 0), changed beyond
# the asked rows (exiftool -a -G1 -s before and after, less the rows the
# operation may change) and written with new exiftool -validate warnings.
# The rows behind each count go to $BATTERY_LOG (default battery.log).
# Not run in CI: it takes exiftool several seconds per file.
set -u
IEDUMP=${1:?usage: $0 IEDUMP FILE...}
shift
LOG=${BATTERY_LOG:-battery.log}
: >"$LOG"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Rows an operation may change, as an extended regular expression over
# "[Group] Tag : value" lines.
ALWAYS='^\[(File|Composite|System|ExifTool)\]'
# Where data stand moves with any new layout.
LAYOUT='(StripOffsets|TileOffsets|ThumbnailOffset|PreviewImageStart|JpgFromRawStart|MPImageStart) '
ASKED_gps="GPS|$LAYOUT"
ASKED_turn="Orientation|ImageWidth|ImageHeight|ExifImageWidth|ExifImageHeight|Thumbnail|^\[IFD1\]|^\[MPF0\] MPImage(Start|Length)|$LAYOUT"
# A save codes the picture anew: the rows of its coding may change, the
# descriptive metadata must stay.
ASKED_save="$LAYOUT|(BitsPerSample|Compression|PhotometricInterpretation|StripByteCounts|RowsPerStrip|SamplesPerPixel|PlanarConfiguration|FillOrder|Predictor|TileWidth|TileLength|TileByteCounts|ExtraSamples|SampleFormat|InkSet|ColorMap|T4Options|T6Options|JPEGTables|YCbCrSubSampling|YCbCrPositioning|ImageWidth|ImageHeight|SubfileType|ThumbnailLength|ThumbnailImage) "

rows() { exiftool -a -G1 -s "$1" 2>/dev/null | grep -Ev "$ALWAYS" | sort; }
warnings() {
  exiftool -validate -warning -a -s3 "$1" 2>/dev/null | grep -Ev '^OK$|^[0-9]+ (Warnings?|Errors?)' |
    sed 's/^\[minor\] //' | sort -u
}

declare -A WRITTEN REFUSED BROKEN CHANGED WARNED
OPS="gps rotate90 rotate180 rotate270 fliph flipv save"
for op in $OPS; do WRITTEN[$op]=0 REFUSED[$op]=0 BROKEN[$op]=0 CHANGED[$op]=0 WARNED[$op]=0; done
FILES=0

for src in "$@"; do
  [ -f "$src" ] || continue
  ext=${src##*.}
  ext=${ext,,}
  case "$ext" in jpg|jpeg|mpo) kind=jpeg ;; tif|tiff) kind=tiff ;; *) continue ;; esac
  FILES=$((FILES + 1))
  before_rows=$WORK/before.rows
  rows "$src" >"$before_rows"
  warnings "$src" >"$WORK/before.warn"
  for op in $OPS; do
    case "$op" in
      rotate*|flip*) [ "$kind" = jpeg ] || continue; asked=$ASKED_turn ;;
      gps) asked=$ASKED_gps ;;
      save) asked=$ASKED_save ;;
    esac
    f=$WORK/work.$ext
    cp "$src" "$f"
    chmod u+w "$f"
    case "$op" in
      gps) "$IEDUMP" --gps 48.8584 2.2945 "$f" >/dev/null 2>"$WORK/err" ;;
      save) "$IEDUMP" --save "$f" "$f" >/dev/null 2>"$WORK/err" ;;
      *) "$IEDUMP" --lossless "$op" "$f" >/dev/null 2>"$WORK/err" ;;
    esac
    status=$?
    if [ $status -ne 0 ]; then
      REFUSED[$op]=$((REFUSED[$op] + 1))
      echo "refused $op $src: $(head -c 300 "$WORK/err")" >>"$LOG"
      if ! cmp -s "$src" "$f" || [ -n "$(find "$WORK" -name '.work*.tmp*')" ]; then
        BROKEN[$op]=$((BROKEN[$op] + 1))
        echo "REFUSED BUT CHANGED $op $src" >>"$LOG"
      fi
      continue
    fi
    WRITTEN[$op]=$((WRITTEN[$op] + 1))
    rows "$f" >"$WORK/after.rows"
    diff "$before_rows" "$WORK/after.rows" | sed -n 's/^[<>] //p' | grep -Ev "$asked" >"$WORK/diff"
    if [ -s "$WORK/diff" ]; then
      CHANGED[$op]=$((CHANGED[$op] + 1))
      { echo "changed $op $src:"; head -20 "$WORK/diff"; } >>"$LOG"
    fi
    warnings "$f" >"$WORK/after.warn"
    comm -13 "$WORK/before.warn" "$WORK/after.warn" | grep -v GPS >"$WORK/newwarn"
    if [ -s "$WORK/newwarn" ]; then
      WARNED[$op]=$((WARNED[$op] + 1))
      { echo "warned $op $src:"; head -10 "$WORK/newwarn"; } >>"$LOG"
    fi
  done
done

printf '%d files\n%-10s %8s %8s %18s %16s %14s\n' "$FILES" op written refused refused+changed changed-beyond new-warnings
for op in $OPS; do
  printf '%-10s %8d %8d %18d %16d %14d\n' "$op" "${WRITTEN[$op]}" "${REFUSED[$op]}" "${BROKEN[$op]}" \
    "${CHANGED[$op]}" "${WARNED[$op]}"
done
