// The rewrites' entry of the codec table: the merge of EXIF changes into a
// block (codecs/iecodecreg.h). The lossless JPEG transforms, the metadata
// merges and the rewrite check are called directly.
#include "codecs/iecodecreg.h"
#include "codecs/rewrite/jpegmetamerge.h"
#include "record/iecodecs.h"

void IERegisterRewriteCodecs(TIECodecTable& Table) { Table.MergeExifPayload = &MergeExifPayload; }
