// The front's side of the codecs: the loads into a component (and its
// attached view) and the saves from a view, which the front's load and save
// frames call directly (deroririo_load.cpp, deroririo_save.cpp,
// deroririo_docsave.cpp). The codecs below read and write streams only.
#pragma once

#include <cstdint>
#include <string>

class TStream;
class TIEBitmap;
class TIELayerList;
class TIEMetafile;
class TIEView;
class TDerorIrIO;
struct TProgressRec;

// ---- PSD (psdload.cpp) ----
// The PSD load of the input/output component: the merged image, the layers
// put into an attached view, a file without merged image composed, a single
// layer's transparency.
bool LoadPsdIntoComponent(TDerorIrIO& IO, TStream& Stream, const std::string& FileName);
// The view's layers drawn merged into Merged (in layer 0's pixel format) and
// its layer list.
bool PsdFromView(TIEView& View, TIEBitmap& Merged, TIELayerList*& Layers);

// ---- PDF (iepdfload.cpp) ----
// A page into the component, or, with the attached view's PDF viewer active,
// the document into the viewer.
bool LoadPdfIntoComponent(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, int Width, int Height,
                          const std::string& Password);
// Page PageIndex (the parameters' image index) into the component's target,
// or only its parameters.
void LoadPdfPage(TDerorIrIO& IO, TStream& Stream, int Width, int Height, const std::string& Password,
                 bool ParamsOnly, TProgressRec& Progress);
// The parameters of the page (the parameters-only load).
void IEPdfReadParams(TDerorIrIO& IO, TStream& Stream, TProgressRec& Progress);
// The attached view's active PDF viewer writes its document (every page);
// false when there is none.
bool IEPdfSaveViewer(TDerorIrIO& IO, TStream& Stream);

// ---- layer files (ielayerload.cpp) ----
// The header's facts as the component's parameters.
void IELayersReadParams(TDerorIrIO& IO, TStream& Stream, TProgressRec& Progress);
// The layers into the attached view (Append: after its own), or merged into
// the component's image; with IEN_GetThumbnail the stored thumbnail only.
bool IELayersLoad(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, bool Append);

// ---- metafiles (iemetafileload.cpp) ----
// ImportMetafile from a metafile object into IO's image (the drawing form
// behind TDerorIrIO::ImportMetafile; the file and stream forms open the
// object and call this). False with Aborting set when the metafile has no
// size or does not play.
// Skipped (when not null): the records not drawn, for the load's warnings;
// DataEnded (when not null): whether the drawing stopped because the data
// end before the end record.
bool IEImportMetafile(TDerorIrIO& IO, const TIEMetafile& Metafile, int32_t Width, int32_t Height, bool WithAlpha,
                      int32_t BackgroundFill, bool MaintainAR, std::string& Reason, std::string* Skipped = nullptr,
                      bool* DataEnded = nullptr);

// The work of TDerorIrIO::MergeMetafile: draws the metafile FileName over IO's image with its
// corner at (X, Y), at Width × Height (a side below 0 follows the other by
// the aspect ratio, both below 0: its own size), sides at most 16000; the
// drawing is clipped to the image. False (with the reason) when nothing was
// drawn.
bool IEMergeMetafile(TDerorIrIO& IO, const std::string& FileName, int32_t X, int32_t Y, int32_t Width,
                     int32_t Height, std::string& Reason);
// The metafile rows of the load frame: the picture into the component, and
// its parameters.
bool IEMetafileImportHook(TDerorIrIO& IO, TStream& Stream, const std::string& FileName, int Width, int Height,
                          bool WithAlpha, int32_t BackgroundFill, bool MaintainAR);
void IEMetafileReadParamsHook(TDerorIrIO& IO, TStream& Stream, int FileType, TProgressRec& Progress);
