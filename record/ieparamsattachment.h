// TIEParamsAttachment: what a parameter record (TIOParams) asks of the
// input/output component it is attached to. The component implements it
// without needing the record's fields, so its header forward-declares the
// record and includes this one.
#pragma once

class TIEBitmap;

// What a record attached to an input/output component asks of it. The
// component (TDerorIrIO) implements this; a record attached to it reads the
// component's bitmap on SetDefaultParams, follows the page of an active PDF
// viewer and tells the component when the resolution changed.
class TIEParamsAttachment {
public:
  virtual ~TIEParamsAttachment() = default;
  // The component's bitmap (IEBitmap), or null when it has none.
  virtual TIEBitmap* ParamsIEBitmap() = 0;
  // GetActivePDFViewer returned a viewer.
  virtual bool ParamsHasActivePDFViewer() { return false; }
  virtual int ParamsPDFViewerPageIndex() { return 0; }
  virtual void ParamsSetPDFViewerPageIndex(int Index) {}
  virtual int ParamsPDFViewerPageCount() { return 0; }
  // DpiX or DpiY was written: a vector view attached to the component
  // updates its resolution (UpdateDpi).
  virtual void ParamsDpiChanged() {}
  // The component's Aborting flag (parameters by name); an attachment
  // without one says so through ParamsHasAborting.
  virtual bool ParamsHasAborting() { return false; }
  virtual bool ParamsAborting() { return false; }
  virtual void ParamsSetAborting(bool Value) {}
};
