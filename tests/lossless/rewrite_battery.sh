#!/bin/bash
# Rewrites of real files through iedump, each on a copy, checked with exiftool.
#
#   tests/lossless/rewrite_battery.sh IEDUMP FILE|DIR...
#
# A folder stands for the JPEG, MPO and TIFF files in it (and below it). The
# battery adds camera-like files of its own (battery_camera.py: a preview
# after the picture that a maker note points at, a JFIF header thumbnail, a
# photo cut in its scan) and the fixtures of tests/fixtures/lossless
# (BATTERY_OWN=0 leaves them out).
# For every JPEG, MPO and TIFF given: --gps, the five lossless transforms
# (JPEG and MPO only), a save over the file and Saves under another name
# into .jpg and .tif (savejpg, savetif). Counts per operation the files
# written, refused, refused but changed (must be 0: the file as it was, no
# new file, no temporary file), changed beyond the asked rows (exiftool -a
# -G1 -s before and after, less the rows the operation may change), written
# with new exiftool -validate warnings, and (Saves) written with a warning
# that names the rows left out ("said"). The rows behind each count go to
# $BATTERY_LOG (default battery.log). A camera's preview a maker note points
# at (exiftool -b -PreviewImage) must be the same bytes after a position or a
# turn, and after a Save the same or gone (a Save that clears the pointer
# says so: "said"); other bytes count as changed. It first prints the rows
# the library's own check lets each operation change, with why (iedump
# --rewrite-rows).
# Not run in CI: it takes exiftool several seconds per file.
# The own files include those of camera_like.py: the ways cameras store
# rows otherwise than this library's writer (padding, private rows,
# fractions in their own terms, IPTC without a record version, a TIFF page's
# own rows, extended XMP, a damaged GPS pointer).
set -u
IEDUMP=${1:?usage: $0 IEDUMP FILE|DIR...}
shift
LOG=${BATTERY_LOG:-battery.log}
: >"$LOG"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
HERE=$(cd "$(dirname "$0")" && pwd)

# The files: those named, the ones in the folders named, and our own.
INPUTS=()
add_inputs() {
  local f
  while IFS= read -r -d '' f; do INPUTS+=("$f"); done < <(find "$@" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \
    -o -iname '*.mpo' -o -iname '*.tif' -o -iname '*.tiff' \) -print0 | sort -z)
}
for a in "$@"; do
  if [ -d "$a" ]; then add_inputs "$a"; else INPUTS+=("$a"); fi
done
if [ "${BATTERY_OWN:-1}" != 0 ]; then
  mkdir -p "$WORK/camera"
  /usr/bin/python3 "$HERE/battery_camera.py" "$WORK/camera" || echo "battery_camera.py failed" >&2
  /usr/bin/python3 "$HERE/camera_like.py" "$WORK/camera" >/dev/null || echo "camera_like.py failed" >&2
  add_inputs "$WORK/camera" "$HERE/../fixtures/lossless"
fi

# Rows an operation may change, as extended regular expressions over the
# row names "[Group] Tag" (exiftool -G1 -s). ASKED_op: the row may be added,
# changed or removed; NEW_op: the row may be added where the file had none.
ALWAYS='^\[(File|Composite|System|ExifTool)\]'
# Where data stand moves with any new layout.
LAYOUT='(StripOffsets|TileOffsets|ThumbnailOffset|PreviewImageStart|JpgFromRawStart|MPImageStart|OtherImageStart)$'
# A new IFD0 must hold the resolution and the chroma positioning (exiftool
# adds the same rows when it creates an EXIF block); they come from the JFIF
# density (72 dpi without one).
NEW_IFD0='^\[IFD0\] (XResolution|YResolution|ResolutionUnit|YCbCrPositioning)$'
ASKED_gps="^\[GPS\]|GPSInfo|$LAYOUT"
NEW_gps="$NEW_IFD0"
# FROMZERO_op: the row may change where the file had 0 in it. A strip or
# tile byte count of 0 (a fax page whose reader computes the length) is
# written as the length the reader takes and the rewrite carries.
FROMZERO_gps='^\[IFD0\] (StripByteCounts|TileByteCounts)$'
# A turn: the orientation, the pixel size, the thumbnail turned with the
# picture (IFD1 and its bytes); in a multi-picture file every picture is
# turned, so the index gives each its new length and place ([MPF0] and
# [MPImageN]); the compressor writes its own Adobe APP14 segment, whose two
# flag words are encoder hints (the colour transform row is compared).
ASKED_turn="Orientation$|ImageWidth$|ImageHeight$|ExifImageWidth$|ExifImageHeight$|Thumbnail|^\[IFD1\]|^\[MPF0\] MPImage(Start|Length)$|^\[MPImage[0-9]+\] (MPImage[0-9]*|MPImageStart|MPImageLength)$|^\[Adobe\] APP14Flags[01]$|$LAYOUT"
NEW_turn=""
# A save codes the picture anew; only the rows of that coding may differ:
ASKED_save="$LAYOUT"
#   the sample layout and coding of the new strips or tiles (the writer
#   writes 8-bit RGB, grey or palette pages in its own coding, with rows
#   that have defaults written or left out: FillOrder, PlanarConfiguration,
#   SampleFormat, SubfileType);
ASKED_save+="|^\[IFD0\] (BitsPerSample|Compression|PhotometricInterpretation|StripByteCounts|RowsPerStrip|SamplesPerPixel|PlanarConfiguration|FillOrder|Predictor|TileWidth|TileLength|TileByteCounts|ExtraSamples|SampleFormat|InkSet|ColorMap|T4Options|T6Options|JPEGTables|YCbCrSubSampling|ReferenceBlackWhite|SubfileType|CleanFaxData)$"
#   exiftool's names for the strips of JPEG-coded pages and the block of an
#   old-style one (its JPEGProc row goes with it);
ASKED_save+="|^\[IFD0\] (PreviewImage|PreviewImageLength|OtherImage|OtherImageLength|JPEGProc)$"
#   the EXIF pixel size, which describes the picture written;
ASKED_save+="|^\[ExifIFD\] (ExifImageWidth|ExifImageHeight)$"
#   the EXIF thumbnail coded anew (its bytes and length);
ASKED_save+="|^\[IFD1\] (ThumbnailLength|ThumbnailImage)$"
#   the JPEG coder's own headers: the JFIF version, and the Adobe APP14
#   segment it writes for a colour transform (its density rows are compared);
ASKED_save+="|^\[JFIF\] JFIFVersion$|^\[Adobe\] "
#   a JPEG coded in one scan from a progressive one.
ASKED_save+="|EncodingProcess$"
# A JPEG coder writes a JFIF header where the file had none; its density is
# the picture's resolution. A TIFF page must hold a resolution: where the
# file had none the writer gives the default one.
NEW_save="^\[JFIF\] (XResolution|YResolution|ResolutionUnit)$|^\[IFD0\] (XResolution|YResolution|ResolutionUnit)$"

# A Save under another name writes the picture anew in the other format:
# the rows of that coding (as for a save over the file), the IFD0 rows of a
# TIFF page's layout, the JPEG coder's headers, and across formats the
# places a format keeps its own rows in ([JFIF], [Adobe] of a JPEG, the
# Photoshop resolution record that follows the written resolution).
ASKED_saveas="$ASKED_save|^\[IFD0\] (ImageWidth|ImageHeight|YCbCrPositioning|SubIFD[0-9]*|CleanFaxData)$|^\[IFD1\] |^\[Adobe\] |^\[SubIFD[0-9]*\] |^\[Photoshop\] (XResolution|YResolution|DisplayedUnitsX|DisplayedUnitsY)$"
# A Save under another name writes the first page or picture of several
# and says so: the other pages' directories and the MP index go.
ASKED_saveas+="|^\[IFD[1-9][0-9]*\] |^\[MPF0\] |^\[MPImage[0-9]+\] "
# The IPTC records are written anew (from the records read): the digest of
# the old bytes goes with them.
ASKED_saveas+="|^\[Photoshop\] IPTCDigest$"
# A TIFF has no JFIF header: its density becomes the page's resolution.
ASKED_savetif="$ASKED_saveas|^\[JFIF\] "
# The rows of a JPEG's compressed data, which EXIF allows in a JPEG only.
ASKED_savetif+="|^\[ExifIFD\] (ComponentsConfiguration|CompressedBitsPerPixel)$"
# A JPEG holds one picture: the rows that place a page in a TIFF document
# go, and so do a white point and primaries that gave sRGB's (what a JPEG
# without them is read as; matched by value in changes()).
ASKED_savejpg="$ASKED_saveas|^\[IFD0\] (PageNumber|DocumentName|PageName|XPosition|YPosition)$"
# An image editor's layers of a TIFF page (ImageSourceData) stay behind.
ASKED_savejpg+="|^\[Photoshop\] Layer[A-Za-z]*$"
# A TIFF page gets a resolution where the file had none; a JPEG written
# from a TIFF page keeps the resolution in its JFIF header (the [IFD0] rows
# then go: counted unless the JFIF gives the same density).
NEW_saveas="$NEW_save|^\[IFD0\] (YCbCrPositioning)$"
# A JPEG written from a TIFF page without EXIF data keeps the page's own
# rows in an EXIF block, with the rows every EXIF directory must hold.
NEW_savejpg="$NEW_saveas|^\[ExifIFD\] (ExifVersion|FlashpixVersion|ComponentsConfiguration|ColorSpace)$"
# A resolution of 0 (none given) may become the picture's.
FROMZERO_saveas="$FROMZERO_gps|^\[IFD0\] (XResolution|YResolution)$"
# Orientation may become 1 (or go): the picture turned upright on load (a
# save over the file writes it upright too).
TO1_saveas='^\[IFD0\] Orientation$'

rows() { exiftool -a -G1 -s "$1" 2>/dev/null | grep -aEv "$ALWAYS" | sort; }
# A row missing before and after a Save into another format is one finding,
# though the text names the file's type: the type is taken out of it.
warnings() {
  exiftool -validate -warning -a -s3 "$1" 2>/dev/null | grep -aEv '^OK$|^[0-9]+ (Warnings?|Errors?)' |
    sed -E 's/^\[minor\] //; s/^Missing required (JPEG|TIFF) /Missing required /' | sort -u
}

# The rows that differ between two row lists: "- row" gone, "+ row" new,
# "~ row: old -> new" changed, less the ones Asked allows, the new ones
# New allows where the file had none and the ones FromZero allows to change
# from 0.
changes() {
  awk -v asked="$3" -v newok="$4" -v fromzero="${5:-}" -v to1="${6:-}" -v srgb="${7:-}" '
    function key(line,   g, t) {
      g = line; sub(/[ \t].*/, "", g)
      t = line; sub(/^[^ \t]+[ \t]+/, "", t); sub(/[ \t].*/, "", t)
      return g " " t
    }
    function val(line) { sub(/^[^:]*: /, "", line); return line }
    FNR == 1 { f++ }
    { k = key($0); n = ++seen[f, k]; id = k SUBSEP n; v[f, id] = val($0); has[f, id] = 1; ids[id] = k }
    END {
      for (id in ids) {
        k = ids[id]
        if (asked != "" && k ~ asked) continue
        if (to1 != "" && k ~ to1 && (!has[2, id] || v[2, id] == "Horizontal (normal)")) continue
        if (srgb != "" && !has[2, id] && ((k ~ /\] WhitePoint$/ && v[1, id] ~ /^0\.3127[0-9]* 0\.32(9|89)/) ||
            (k ~ /\] PrimaryChromaticities$/ && v[1, id] ~ /^0\.6(4|399)[0-9]* 0\.33/))) continue
        if (has[1, id] && has[2, id]) {
          if (v[1, id] != v[2, id] && !(fromzero != "" && k ~ fromzero && v[1, id] ~ /^0( 0)*$/))
            print "~ " k ": " v[1, id] " -> " v[2, id]
        }
        else if (has[1, id]) print "- " k ": " v[1, id]
        else if (!(newok != "" && k ~ newok)) print "+ " k ": " v[2, id]
      }
    }' "$1" "$2" | sort
}

# The diff on stdin less the [IFD0] resolution rows a JPEG written from a
# TIFF page gives in its JFIF header instead: the same density in dots per
# inch (the JFIF's whole numbers within their rounding).
jfif_density() {
  awk -v before="$1" -v after="$2" '
    function val(line) { sub(/^[^:]*: /, "", line); return line }
    BEGIN {
      unit = "inches"
      while ((getline l < before) > 0) {
        if (l ~ /^\[IFD0\] +XResolution /) x = val(l)
        if (l ~ /^\[IFD0\] +YResolution /) y = val(l)
        if (l ~ /^\[IFD0\] +ResolutionUnit /) unit = val(l)
      }
      while ((getline l < after) > 0) {
        if (l ~ /^\[JFIF\] +XResolution /) jx = val(l)
        if (l ~ /^\[JFIF\] +YResolution /) jy = val(l)
        if (l ~ /^\[JFIF\] +ResolutionUnit /) ju = val(l)
      }
      f = unit == "cm" ? 2.54 : 1; jf = ju == "cm" ? 2.54 : 1
      same = ju != "" && ju != "None" && unit != "None" && \
             (x * f - jx * jf) ^ 2 <= (jf / 2) ^ 2 + 1e-9 && (y * f - jy * jf) ^ 2 <= (jf / 2) ^ 2 + 1e-9
    }
    !(same && $0 ~ /^- \[IFD0\] (XResolution|YResolution|ResolutionUnit):/)'
}

declare -A WRITTEN REFUSED BROKEN CHANGED WARNED SAID
OPS="gps rotate90 rotate180 rotate270 fliph flipv save savejpg savetif"
for op in $OPS; do WRITTEN[$op]=0 REFUSED[$op]=0 BROKEN[$op]=0 CHANGED[$op]=0 WARNED[$op]=0 SAID[$op]=0; done
FILES=0

echo "Rows the library's check lets an operation change unasked (operations, directory, row, why):"
"$IEDUMP" --rewrite-rows | awk -F'\t' '{ printf "  %-10s %-10s %-44s %s\n", $1, $2, $3, $4 }'
echo

# Where the operation's messages hold Text, the rows of the diff that Rows
# (an ERE) matches were said: they leave the diff, and the operation counts
# as "said" when there were any.
said_for() {
  grep -q "$1" "$WORK/err" || return 0
  grep -Ev "$2" "$WORK/diff" >"$WORK/diff2"
  if ! cmp -s "$WORK/diff" "$WORK/diff2"; then
    SAID[$op]=$((SAID[$op] + 1))
    echo "said $op $src: $(grep -a "$1" "$WORK/err" | head -c 300)" >>"$LOG"
  fi
  mv "$WORK/diff2" "$WORK/diff"
}

# The camera preview a maker note points at, as exiftool extracts it.
preview() { exiftool -b -PreviewImage "$1" 2>/dev/null; }

for src in "${INPUTS[@]}"; do
  [ -f "$src" ] || continue
  ext=${src##*.}
  ext=${ext,,}
  case "$ext" in jpg|jpeg|mpo) kind=jpeg ;; tif|tiff) kind=tiff ;; *) continue ;; esac
  FILES=$((FILES + 1))
  before_rows=$WORK/before.rows
  rows "$src" >"$before_rows"
  warnings "$src" >"$WORK/before.warn"
  preview "$src" >"$WORK/before.preview"
  for op in $OPS; do
    case "$op" in
      rotate*|flip*) [ "$kind" = jpeg ] || continue; asked=$ASKED_turn newok=$NEW_turn fromzero= to1= srgb= ;;
      gps) asked=$ASKED_gps newok=$NEW_gps fromzero=$FROMZERO_gps to1= srgb= ;;
      save) asked=$ASKED_save newok=$NEW_save fromzero= to1=$TO1_saveas srgb=
        # A page stored on its side is written upright: its width and height
        # trade places.
        grep -qE '^\[IFD0\] +Orientation +: (Rotate (90|270)|Mirror horizontal and rotate)' \
          "$before_rows" && asked+='|^\[IFD0\] (ImageWidth|ImageHeight)$'
        # A TIFF page leaves out the rows of a JPEG's compressed data.
        [ "$kind" = tiff ] && asked+='|^\[ExifIFD\] (ComponentsConfiguration|CompressedBitsPerPixel)$' ;;
      savejpg) asked=$ASKED_savejpg newok=$NEW_savejpg fromzero=$FROMZERO_saveas to1=$TO1_saveas srgb=1 ;;
      savetif) asked=$ASKED_savetif newok=$NEW_saveas fromzero=$FROMZERO_saveas to1=$TO1_saveas srgb= ;;
    esac
    f=$WORK/work.$ext
    cp "$src" "$f"
    chmod u+w "$f"
    out=$f
    case "$op" in
      gps) "$IEDUMP" --gps 48.8584 2.2945 "$f" >/dev/null 2>"$WORK/err" ;;
      save) "$IEDUMP" --save "$f" "$f" >/dev/null 2>"$WORK/err" ;;
      savejpg|savetif)
        out=$WORK/saved.${op#save}
        rm -f "$out"
        "$IEDUMP" --save "$out" "$f" >/dev/null 2>"$WORK/err" ;;
      *) "$IEDUMP" --lossless "$op" "$f" >/dev/null 2>"$WORK/err" ;;
    esac
    status=$?
    if [ $status -ne 0 ]; then
      REFUSED[$op]=$((REFUSED[$op] + 1))
      echo "refused $op $src: $(head -c 300 "$WORK/err")" >>"$LOG"
      if ! cmp -s "$src" "$f" || [ -n "$(find "$WORK" -name '.*.tmp*')" ] || { [ "$out" != "$f" ] && [ -e "$out" ]; }; then
        BROKEN[$op]=$((BROKEN[$op] + 1))
        echo "REFUSED BUT CHANGED $op $src" >>"$LOG"
      fi
      continue
    fi
    WRITTEN[$op]=$((WRITTEN[$op] + 1))
    rows "$out" >"$WORK/after.rows"
    changes "$before_rows" "$WORK/after.rows" "$asked" "$newok" "$fromzero" "$to1" "$srgb" >"$WORK/diff"
    # A Save that names the TIFF page rows it left out said so: those [IFD0]
    # rows are not counted as changed unasked.
    if grep -q "were left out" "$WORK/err"; then
      gone='^- \[IFD0\] '
      grep -q 'PhotoshopTags' "$WORK/err" && gone+='|^- \[Photoshop\] '
      grep -Ev "$gone" "$WORK/diff" >"$WORK/diff2"
      if ! cmp -s "$WORK/diff" "$WORK/diff2"; then
        SAID[$op]=$((SAID[$op] + 1))
        echo "said $op $src: $(grep -a 'left out' "$WORK/err" | head -c 300)" >>"$LOG"
      fi
      mv "$WORK/diff2" "$WORK/diff"
    fi
    [ "$op" = savejpg ] && jfif_density "$before_rows" "$WORK/after.rows" <"$WORK/diff" >"$WORK/diff2" &&
      mv "$WORK/diff2" "$WORK/diff"
    # A Save leaves a camera's preview outside the maker note behind and
    # says so: its rows go (or read 0), the pointer cleared.
    said_for "its pointer was cleared" '^[-~] \[[A-Za-z]+\] PreviewImage(Start|Length)?:'
    # A Save as TIFF leaves a JPEG's extended XMP behind (a TIFF holds one
    # packet) and says so: the rows exiftool read from the extension go.
    [ "$op" = savetif ] && said_for "extended XMP" '^- \[XMP-[A-Za-z0-9-]+\] '
    # A Save writes no JFIF header thumbnail and says so: its rows go.
    said_for "thumbnail of the JFIF header was not written" '^- \[JFIF\] Thumbnail'
    # A byte count that ran past the end of a cut TIFF now counts the bytes
    # the file holds, and the rewrite says so.
    said_for "ran past the end of the" '^~ \[IFD[0-9]+\] (StripByteCounts|TileByteCounts):'
    # The preview's bytes: the same after a position or a turn; after a
    # Save the same or none.
    if [ -s "$WORK/before.preview" ]; then
      preview "$out" >"$WORK/after.preview"
      case "$op" in save*) [ -s "$WORK/after.preview" ] || cp "$WORK/before.preview" "$WORK/after.preview" ;; esac
      cmp -s "$WORK/before.preview" "$WORK/after.preview" ||
        echo "~ the preview the maker note points at: $(wc -c <"$WORK/before.preview") bytes -> other $(wc -c <"$WORK/after.preview") bytes" >>"$WORK/diff"
    fi
    if [ -s "$WORK/diff" ]; then
      CHANGED[$op]=$((CHANGED[$op] + 1))
      { echo "changed $op $src:"; head -40 "$WORK/diff"; } >>"$LOG"
    fi
    warnings "$out" >"$WORK/after.warn"
    comm -13 "$WORK/before.warn" "$WORK/after.warn" | grep -av GPS >"$WORK/newwarn"
    if [ -s "$WORK/newwarn" ]; then
      WARNED[$op]=$((WARNED[$op] + 1))
      { echo "warned $op $src:"; head -10 "$WORK/newwarn"; } >>"$LOG"
    fi
  done
done

printf '%d files\n%-10s %8s %8s %18s %16s %14s %6s\n' "$FILES" op written refused refused+changed changed-beyond \
  new-warnings said
for op in $OPS; do
  printf '%-10s %8d %8d %18d %16d %14d %6d\n' "$op" "${WRITTEN[$op]}" "${REFUSED[$op]}" "${BROKEN[$op]}" \
    "${CHANGED[$op]}" "${WARNED[$op]}" "${SAID[$op]}"
done
