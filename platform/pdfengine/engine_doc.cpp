// Document-level entries: information, labels, saving, new documents, page
// editing, page import, thumbnails, attachments, and the entries of features
// this engine does not have (they return the documented failure value).
#include "engine.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

using namespace duda;

namespace duda {

// The object behind an FPDF_ATTACHMENT handle. The document's attachments list owns it, and
// callers hold a bare pointer that stays usable until FreeDocExtras runs.
struct Attachment {
  // Borrowed back pointer. AsAtt reads its closed flag, so the Doc must outlive the handle.
  Doc* doc = nullptr;
  pdf_obj* filespec = nullptr;  // its /Filespec dictionary (held)
};

// Releases what hangs on a document beside its pages: the form link and the attachment handles. It
// needs d->ctx to be alive, because dropping a filespec goes through that context. Handles given
// out by FPDFDoc_GetAttachment and FPDFDoc_AddAttachment dangle after this call.
void FreeDocExtras(Doc* d) {
  if (d->form) DetachForm(d->form);
  for (Attachment* a : d->attachments) {
    pdf_drop_obj(d->ctx, a->filespec);
    delete a;
  }
  d->attachments.clear();
}

// Turns a public handle into a Doc and treats a closed document like a null one, so the entries
// need a single null test. The closed flag is read from the Doc itself, so the memory must still
// be there.
static Doc* AsDoc(FPDF_DOCUMENT document) {
  Doc* d = reinterpret_cast<Doc*>(document);
  return d && !d->closed ? d : nullptr;
}

// Returns a borrowed reference to the catalog; callers must not drop it. It can throw, so it is
// called inside fz_try.
static pdf_obj* Root(fz_context* ctx, pdf_document* pdf) {
  return pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
}

}  // namespace duda

// ---------------------------------------------------------------------------
// Information

DUDA_API unsigned long FPDF_GetMetaText(FPDF_DOCUMENT document, FPDF_BYTESTRING tag, void* buffer,
                                        unsigned long buflen) {
  // The pattern of the entries here: MuPDF errors are longjmps, which skip C++ destructors, so
  // std::string work is kept out of fz_try. The text is copied to a MuPDF block inside the try,
  // converted afterwards under a C++ try, then freed.
  Doc* d = AsDoc(document);
  if (!d || !tag) return 0;
  // Volatile because it is assigned between the setjmp of fz_try and a possible longjmp; without
  // it the value seen after an error would be indeterminate.
  char* volatile text = nullptr;
  fz_context* ctx = d->ctx;
  fz_try(ctx) {
    pdf_obj* info = pdf_dict_get(ctx, pdf_trailer(ctx, d->pdf), PDF_NAME(Info));
    pdf_obj* v = pdf_dict_gets(ctx, info, tag);
    // pdf_to_text_string returns memory owned by the string object, so a private copy is taken.
    // Entries that are not strings are treated as absent.
    if (pdf_is_string(ctx, v)) text = fz_strdup(ctx, pdf_to_text_string(ctx, v));
  }
  fz_catch(ctx) { Log("meta %s: %s", tag, fz_caught_message(ctx)); }
  unsigned long n = 2;
  try {
    n = PutUtf16Bytes(Utf8ToUtf16(text), buffer, buflen);
  } catch (...) {
    // An allocation failure must not leave through the C interface as an exception, so it becomes
    // a zero length.
    n = 0;
  }
  fz_free(ctx, text);
  return n;
}

DUDA_API unsigned long FPDF_GetFileIdentifier(FPDF_DOCUMENT document, FPDF_FILEIDTYPE idType, void* buffer,
                                              unsigned long buflen) {
  Doc* d = AsDoc(document);
  // The type doubles as the index into the two-element /ID array, so anything but 0 or 1 is
  // refused before it is used.
  if (!d || (idType != 0 && idType != 1)) return 0;
  fz_context* ctx = d->ctx;
  const char* volatile bytes = nullptr;
  volatile size_t len = 0;
  fz_try(ctx) {
    pdf_obj* id = pdf_array_get(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, d->pdf), PDF_NAME(ID)), idType);
    if (pdf_is_string(ctx, id)) {
      // Borrowed from the string object, which the trailer keeps alive until the copy below is
      // done. The length is read separately because an identifier is binary and may contain zero
      // bytes, which strlen would stop at.
      bytes = pdf_to_str_buf(ctx, id);
      len = pdf_to_str_len(ctx, id);
    }
  }
  fz_catch(ctx) { return 0; }
  if (!bytes) return 0;
  // The count includes a closing zero: a 16-byte identifier gives 17. A buffer that is null or too
  // small is left untouched and the needed size is still returned, so a caller can ask first and
  // allocate after.
  unsigned long need = static_cast<unsigned long>(len + 1);
  if (buffer && buflen >= need) {
    memcpy(buffer, const_cast<const char*>(bytes), len);
    static_cast<char*>(buffer)[len] = 0;
  }
  return need;
}

namespace duda {

// Number-tree lookup for page labels: the entry with the largest key not
// above Index. Depth and node count are bounded (a tree can loop).
static pdf_obj* FindLabel(fz_context* ctx, pdf_obj* node, int index, int* key, int depth) {
  if (!node || depth > 32) return nullptr;
  pdf_obj* best = nullptr;
  pdf_obj* nums = pdf_dict_get(ctx, node, PDF_NAME(Nums));
  int n = pdf_array_len(ctx, nums);
  // Nums alternates key and value; the i + 1 < n test ignores a last key that has no value.
  for (int i = 0; i + 1 < n; i += 2) {
    int k = pdf_to_int(ctx, pdf_array_get(ctx, nums, i));
    // With keys 0, 4 and 10 and index 6, key 0 is taken, then 4 replaces it, and 10 is refused as
    // above the index. On equal keys the later one wins.
    if (k <= index && k >= *key) {
      *key = k;
      best = pdf_array_get(ctx, nums, i + 1);
    }
  }
  pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
  int nk = pdf_array_len(ctx, kids);
  for (int i = 0; i < nk && i < 4096; ++i) {
    pdf_obj* r = FindLabel(ctx, pdf_array_get(ctx, kids, i), index, key, depth + 1);
    if (r) best = r;
  }
  return best;
}

// Greedy conversion from the largest value down. The subtractive pairs sit in the table as symbols
// of their own, so 1994 gives m, cm, xc, iv, that is "mcmxciv".
static std::string Roman(int n, bool upper) {
  static const int vals[] = {1000, 900, 500, 400, 100, 90, 50, 40, 10, 9, 5, 4, 1};
  static const char* syms[] = {"m", "cm", "d", "cd", "c", "xc", "l", "xl", "x", "ix", "v", "iv", "i"};
  std::string s;
  // Zero and negative numbers have no roman form and fall back to decimal. The upper bound keeps
  // the text short, since each further thousand adds an "m": 100000 already makes one hundred of
  // them.
  if (n <= 0 || n > 100000) return std::to_string(n);
  for (int i = 0; i < 13; ++i)
    while (n >= vals[i]) { s += syms[i]; n -= vals[i]; }
  // The symbols are plain lower-case ASCII letters, so a fixed shift is enough and no locale is
  // involved.
  if (upper) for (char& c : s) c = char(c - 'a' + 'A');
  return s;
}

// Letter labels repeat one letter instead of counting in base 26: 1 is "a", 26 is "z", 27 is "aa"
// and 28 is "bb".
static std::string Letters(int n, bool upper) {
  if (n <= 0 || n > 100000) return std::to_string(n);
  // For 28, (28 - 1) / 26 + 1 gives 2 repetitions and (28 - 1) % 26 gives 1, the letter b.
  // Subtracting one first keeps 26 at a single "z". The bound above limits the result to 3847
  // characters.
  int reps = (n - 1) / 26 + 1;
  char c = char((upper ? 'A' : 'a') + (n - 1) % 26);
  return std::string(size_t(reps), c);
}

}  // namespace duda

// Builds the label from the range that covers the page: prefix, then the number in the range's
// style. With ranges at key 0 (style r) and key 4 (style D), index 2 gives "iii" and index 6 gives
// "3". A page without a covering range, or an index past the last page, returns 0.
DUDA_API unsigned long FPDF_GetPageLabel(FPDF_DOCUMENT document, int index, void* buffer, unsigned long buflen) {
  Doc* d = AsDoc(document);
  if (!d || index < 0) return 0;
  fz_context* ctx = d->ctx;
  volatile bool found = false;
  // A range that carries no St entry starts counting at 1.
  volatile int key = 0, start = 1;
  volatile char style = 0;
  char* volatile prefix = nullptr;
  fz_try(ctx) {
    if (index < pdf_count_pages(ctx, d->pdf)) {
      // Starting below zero lets a range with key 0 pass the k >= *key test in FindLabel.
      int k = -1;
      pdf_obj* e = FindLabel(ctx, pdf_dict_gets(ctx, Root(ctx, d->pdf), "PageLabels"), index, &k, 0);
      if (e) {
        found = true;
        key = k;
        const char* s = pdf_to_name(ctx, pdf_dict_get(ctx, e, PDF_NAME(S)));
        // One character is enough to tell the styles apart. Without a style name no case below
        // matches, and the label is the prefix alone.
        style = s[0];
        pdf_obj* st = pdf_dict_gets(ctx, e, "St");
        if (pdf_is_int(ctx, st)) start = pdf_to_int(ctx, st);
        pdf_obj* p = pdf_dict_get(ctx, e, PDF_NAME(P));
        if (pdf_is_string(ctx, p)) prefix = fz_strdup(ctx, pdf_to_text_string(ctx, p));
      }
    }
  }
  fz_catch(ctx) { found = false; }
  unsigned long n = 0;
  if (found) {
    try {
      // The key is the 0-based page where the range begins, so that page gets the start number
      // itself: key 4, start 1 and index 6 give 6 - 4 + 1 = 3.
      int num = (index - key) + start;
      std::string label = prefix ? std::string(prefix) : std::string();
      switch (style) {
        case 'D': label += std::to_string(num); break;
        case 'R': label += Roman(num, true); break;
        case 'r': label += Roman(num, false); break;
        case 'A': label += Letters(num, true); break;
        case 'a': label += Letters(num, false); break;
        default: break;
      }
      n = PutUtf16Bytes(Utf8ToUtf16(label.c_str()), buffer, buflen);
    } catch (...) {
      n = 0;
    }
  }
  // Runs on the error path too: prefix is either null or a block from fz_strdup, and fz_free
  // accepts null.
  fz_free(ctx, prefix);
  return n;
}

// A catalog without a PageMode name counts as PAGEMODE_USENONE, while a name that is not in the
// table gives PAGEMODE_UNKNOWN.
DUDA_API int FPDFDoc_GetPageMode(FPDF_DOCUMENT document) {
  Doc* d = AsDoc(document);
  if (!d) return PAGEMODE_UNKNOWN;
  volatile int mode = PAGEMODE_USENONE;
  fz_try(d->ctx) {
    pdf_obj* m = pdf_dict_get(d->ctx, Root(d->ctx, d->pdf), PDF_NAME(PageMode));
    if (pdf_is_name(d->ctx, m)) {
      const char* s = pdf_to_name(d->ctx, m);
      // The position in this table is returned as the mode, so the order must follow the numeric
      // values of the PAGEMODE constants; "UseThumbs" yields 2. Reordering the names would change
      // the results without a compile error.
      static const char* names[] = {"UseNone", "UseOutlines", "UseThumbs", "FullScreen", "UseOC", "UseAttachments"};
      mode = PAGEMODE_UNKNOWN;
      for (int i = 0; i < 6; ++i)
        if (!strcmp(s, names[i])) mode = i;
    }
  }
  fz_catch(d->ctx) { return PAGEMODE_UNKNOWN; }
  return mode;
}

// Reports the Marked flag of the catalog's MarkInfo dictionary. A missing dictionary or flag reads
// as false, because MuPDF's lookups accept null objects.
DUDA_API FPDF_BOOL FPDFCatalog_IsTagged(FPDF_DOCUMENT document) {
  Doc* d = AsDoc(document);
  if (!d) return 0;
  volatile int tagged = 0;
  fz_try(d->ctx) {
    pdf_obj* mark = pdf_dict_gets(d->ctx, Root(d->ctx, d->pdf), "MarkInfo");
    tagged = pdf_to_bool(d->ctx, pdf_dict_gets(d->ctx, mark, "Marked"));
  }
  fz_catch(d->ctx) { return 0; }
  return tagged ? 1 : 0;
}

// XFA is tested before Fields because an XFA document can carry ordinary fields as well and would
// otherwise be reported as a plain AcroForm. A form dictionary with neither XFA nor a non-empty
// Fields array counts as no form.
DUDA_API int FPDF_GetFormType(FPDF_DOCUMENT document) {
  Doc* d = AsDoc(document);
  if (!d) return FORMTYPE_NONE;
  volatile int type = FORMTYPE_NONE;
  fz_try(d->ctx) {
    pdf_obj* root = Root(d->ctx, d->pdf);
    pdf_obj* form = pdf_dict_get(d->ctx, root, PDF_NAME(AcroForm));
    if (pdf_dict_get(d->ctx, form, PDF_NAME(XFA)))
      type = pdf_to_bool(d->ctx, pdf_dict_gets(d->ctx, root, "NeedsRendering")) ? FORMTYPE_XFA_FULL
                                                                                     : FORMTYPE_XFA_FOREGROUND;
    else if (pdf_array_len(d->ctx, pdf_dict_get(d->ctx, form, PDF_NAME(Fields))) > 0)
      type = FORMTYPE_ACRO_FORM;
  }
  fz_catch(d->ctx) { return FORMTYPE_NONE; }
  return type;
}

// ---------------------------------------------------------------------------
// Saving

namespace duda {

// What the output callbacks need, passed to MuPDF as an opaque pointer. It lives on the stack of
// Save, so the output must be dropped before Save returns.
struct WriteState {
  FPDF_FILEWRITE* fw;
  // Set before the throw in WriteOut and tested again in the result of Save.
  bool failed;
  // Bytes the writer has accepted so far. MuPDF asks for the position while writing, since a
  // cross-reference table stores the byte offset of the objects.
  int64_t pos;
};

static int64_t TellOut(fz_context*, void* opaque) { return static_cast<WriteState*>(opaque)->pos; }

// A refused block stops the save: the error unwinds through MuPDF's C frames
// back to the fz_try of the saving entry.
static void WriteOut(fz_context* ctx, void* opaque, const void* data, size_t n) {
  WriteState* ws = static_cast<WriteState*>(opaque);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    // The callback takes an unsigned long, which is 32 bits wide on Windows, so a larger block is
    // cut into pieces of at most 1 GiB. A 2.5 GiB block goes out as 1, 1 and 0.5 GiB.
    unsigned long chunk = n > (size_t(1) << 30) ? (1ul << 30) : static_cast<unsigned long>(n);
    if (!ws->fw->WriteBlock || !ws->fw->WriteBlock(ws->fw, p, chunk)) {
      ws->failed = true;
      fz_throw(ctx, FZ_ERROR_GENERIC, "the writer refused a block");
    }
    p += chunk;
    n -= chunk;
    // Advanced after the writer has accepted the piece, so TellOut never counts refused bytes.
    ws->pos += int64_t(chunk);
  }
}

// Shared body of both saving entries. It changes the live document while writing, the version and
// possibly the trailer, and puts both back in fz_always, so a failed save leaves them as they were
// too. Version 0 means keep the present one.
static FPDF_BOOL Save(Doc* d, FPDF_FILEWRITE* fw, FPDF_DWORD flags, int version) {
  if (!d || !fw) return 0;
  fz_context* ctx = d->ctx;
  WriteState ws = {fw, false, 0};
  pdf_write_options opts = pdf_default_write_options;
  // Incremental output is not kept apart: a full rewrite is an equivalent
  // file. Removing security writes the file unencrypted.
  opts.do_encrypt = (flags & 3) == FPDF_REMOVE_SECURITY ? PDF_ENCRYPT_NONE : PDF_ENCRYPT_KEEP;
  // Has MuPDF leave out objects that nothing refers to any more, such as those of deleted pages.
  opts.do_garbage = 1;
  int oldVersion = d->pdf->version;
  fz_output* volatile out = nullptr;
  volatile bool ok = true;
  // Writing without security takes /Encrypt out of the document's trailer;
  // it is put back so that the document itself stays as it was loaded.
  pdf_obj* volatile encrypt = nullptr;
  fz_try(ctx) {
    // An extra reference is held because the write may remove the entry from the trailer; without
    // it the dictionary could be freed before it is put back.
    encrypt = pdf_keep_obj(ctx, pdf_dict_get(ctx, pdf_trailer(ctx, d->pdf), PDF_NAME(Encrypt)));
    // The version is ten times the PDF version, so 17 stands for 1.7. Values outside 10 to 29,
    // among them the 0 from FPDF_SaveAsCopy, leave the document's own version in the header.
    if (version >= 10 && version <= 29) d->pdf->version = version;
    out = fz_new_output(ctx, 64 * 1024, &ws, WriteOut, nullptr, nullptr);
    // fz_new_output sets no tell function, and MuPDF raises an error when asked for the position
    // of an output without one.
    out->tell = TellOut;
    pdf_write_document(ctx, d->pdf, out, &opts);
    // Closing flushes what is still in the 64 KiB buffer, so the last WriteBlock calls can happen
    // here and can still fail. Dropping alone does not flush.
    fz_close_output(ctx, out);
  }
  fz_always(ctx) {
    fz_drop_output(ctx, out);
    d->pdf->version = oldVersion;
    // Restored just when the write has removed it; a save that kept the encryption finds the entry
    // in place and skips this.
    if (encrypt && !pdf_dict_get(ctx, pdf_trailer(ctx, d->pdf), PDF_NAME(Encrypt)))
      pdf_dict_put(ctx, pdf_trailer(ctx, d->pdf), PDF_NAME(Encrypt), encrypt);
    pdf_drop_obj(ctx, encrypt);
  }
  fz_catch(ctx) {
    Log("save: %s", fz_caught_message(ctx));
    ok = false;
  }
  return ok && !ws.failed ? 1 : 0;
}

}  // namespace duda

DUDA_API FPDF_BOOL FPDF_SaveAsCopy(FPDF_DOCUMENT document, FPDF_FILEWRITE* fw, FPDF_DWORD flags) {
  return Save(AsDoc(document), fw, flags, 0);
}

DUDA_API FPDF_BOOL FPDF_SaveWithVersion(FPDF_DOCUMENT document, FPDF_FILEWRITE* fw, FPDF_DWORD flags,
                                        int fileVersion) {
  return Save(AsDoc(document), fw, flags, fileVersion);
}

// ---------------------------------------------------------------------------
// New documents and page editing

DUDA_API FPDF_DOCUMENT FPDF_CreateNewDocument() {
  fz_context* ctx = NewDocContext();
  if (!ctx) return nullptr;
  pdf_document* volatile pdf = nullptr;
  fz_try(ctx) { pdf = pdf_create_document(ctx); }
  fz_catch(ctx) {
    Log("new document: %s", fz_caught_message(ctx));
    DropDocContext(ctx);
    return nullptr;
  }
  // The nothrow form turns lack of memory into a null result instead of an exception crossing the
  // C interface.
  Doc* d = new (std::nothrow) Doc;
  if (!d) {
    pdf_drop_document(ctx, pdf);
    DropDocContext(ctx);
    return nullptr;
  }
  d->ctx = ctx;
  d->pdf = pdf;
  return reinterpret_cast<FPDF_DOCUMENT>(d);
}

// Adds an empty page and returns it loaded. A negative index inserts at the front, and one past
// the end is clamped to the page count, which appends.
DUDA_API FPDF_PAGE FPDFPage_New(FPDF_DOCUMENT document, int index, double width, double height) {
  Doc* d = AsDoc(document);
  // The sizes are tested as !(x > 0) so that NaN is refused as well; a test for x <= 0 would let
  // it through. The upper limit is 1440000 points a side.
  if (!d || !(width > 0) || !(height > 0) || width > 14400 * 100 || height > 14400 * 100) return nullptr;
  fz_context* ctx = d->ctx;
  pdf_obj* volatile page = nullptr;
  fz_buffer* volatile contents = nullptr;
  pdf_obj* volatile res = nullptr;
  volatile int at = 0;
  fz_try(ctx) {
    int count = pdf_count_pages(ctx, d->pdf);
    at = index < 0 ? 0 : std::min(index, count);
    // The page gets a real, empty content stream and resource dictionary, not missing entries.
    contents = fz_new_buffer(ctx, 1);
    res = pdf_new_dict(ctx, d->pdf, 1);
    // pdf_add_page creates the page object but does not put it in the page tree; the insert on the
    // next line does that.
    page = pdf_add_page(ctx, d->pdf, fz_make_rect(0, 0, float(width), float(height)), 0, res, contents);
    pdf_insert_page(ctx, d->pdf, at, page);
  }
  // The page tree holds its own references after the insert, so these are dropped on success and
  // on failure alike.
  fz_always(ctx) {
    pdf_drop_obj(ctx, page);
    pdf_drop_obj(ctx, res);
    fz_drop_buffer(ctx, contents);
  }
  fz_catch(ctx) {
    Log("new page: %s", fz_caught_message(ctx));
    return nullptr;
  }
  // Loaded by position, which works because the insert has already succeeded at that index.
  return reinterpret_cast<FPDF_PAGE>(LoadPageObj(d, at));
}

// An index outside the document is ignored, and since nothing is returned an error shows up in the
// log alone.
DUDA_API void FPDFPage_Delete(FPDF_DOCUMENT document, int index) {
  Doc* d = AsDoc(document);
  if (!d || index < 0) return;
  fz_try(d->ctx) {
    if (index < pdf_count_pages(d->ctx, d->pdf)) pdf_delete_page(d->ctx, d->pdf, index);
  }
  fz_catch(d->ctx) { Log("delete page: %s", fz_caught_message(d->ctx)); }
}

DUDA_API void FPDFPage_SetRotation(FPDF_PAGE page, int rotate) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg || rotate < 0 || rotate > 3) return;
  // The argument counts quarter turns, so 3 is stored as 270.
  fz_try(pg->doc->ctx) { pdf_dict_put_int(pg->doc->ctx, pg->page->obj, PDF_NAME(Rotate), rotate * 90); }
  fz_catch(pg->doc->ctx) { Log("rotate: %s", fz_caught_message(pg->doc->ctx)); }
  // The Page keeps geometry derived from the page object, which must be computed again after
  // /Rotate changes.
  ReloadGeometry(pg);
}

// Page objects are not edited through this engine, so the content stream is
// always current.
DUDA_API FPDF_BOOL FPDFPage_GenerateContent(FPDF_PAGE page) { return page ? 1 : 0; }

namespace duda {

// Parses "1,3,5-7" (1-based) into 0-based page numbers; false on any fault.
static bool ParseRange(const char* range, int pageCount, std::vector<int>& out) {
  // No range means every page. For a document without pages this succeeds with an empty list,
  // whereas a text made of separators alone fails at the end.
  if (!range || !*range) {
    for (int i = 0; i < pageCount; ++i) out.push_back(i);
    return true;
  }
  const char* p = range;
  while (*p) {
    while (*p == ' ' || *p == ',') ++p;
    if (!*p) break;
    // Reads one decimal number at p and moves p past it. The test against pageCount inside the
    // loop stops a long run of digits before x can overflow.
    auto num = [&](int& v) {
      if (*p < '0' || *p > '9') return false;
      long long x = 0;
      while (*p >= '0' && *p <= '9') {
        x = x * 10 + (*p++ - '0');
        if (x > pageCount) return false;
      }
      v = int(x);
      return true;
    };
    int a = 0, b = 0;
    if (!num(a)) return false;
    while (*p == ' ') ++p;
    // A single number is a range of one page, so both forms share the checks and the loop below.
    b = a;
    if (*p == '-') {
      ++p;
      while (*p == ' ') ++p;
      if (!num(b)) return false;
    }
    // Refuses page 0, descending ranges such as "7-5" and ends past the last page. The number
    // reader has no lower limit, so the a < 1 test is needed here.
    if (a < 1 || b < a || b > pageCount) return false;
    // Pages are added in the order written and repeats are kept: "1,3,5-7" gives 0, 2, 4, 5, 6,
    // and "2,2" gives 1 twice.
    for (int i = a; i <= b; ++i) out.push_back(i - 1);
    while (*p == ' ') ++p;
    // After an item just a comma or the end is accepted, so "1 3" fails although spaces around a
    // comma or hyphen are fine.
    if (*p && *p != ',') return false;
  }
  return !out.empty();
}

// Copies the listed source pages into Dst from position At on, in list order. Runs on the
// destination's context.
static bool Graft(Doc* dst, Doc* src, const int* pages, int n, int at) {
  fz_context* ctx = dst->ctx;
  pdf_graft_map* volatile map = nullptr;
  volatile bool ok = true;
  fz_try(ctx) {
    // One map serves the whole call: it remembers which source objects were already copied, so
    // fonts or images shared by several pages are copied once.
    map = pdf_new_graft_map(ctx, dst->pdf);
    // Each inserted page moves the following pages back by one, hence at + i keeps the copies in
    // order.
    for (int i = 0; i < n; ++i) pdf_graft_mapped_page(ctx, map, at + i, src->pdf, pages[i]);
  }
  fz_always(ctx) { pdf_drop_graft_map(ctx, map); }
  fz_catch(ctx) {
    Log("import pages: %s", fz_caught_message(ctx));
    ok = false;
  }
  return ok;
}

}  // namespace duda

DUDA_API FPDF_BOOL FPDF_ImportPages(FPDF_DOCUMENT dest, FPDF_DOCUMENT src, FPDF_BYTESTRING range, int index) {
  Doc* d = AsDoc(dest);
  Doc* s = AsDoc(src);
  if (!d || !s) return 0;
  // Both counts are taken before anything is inserted, so parsing and clamping work on the same
  // numbers.
  int srcCount = FPDF_GetPageCount(src), dstCount = FPDF_GetPageCount(dest);
  try {
    std::vector<int> pages;
    if (!ParseRange(range, srcCount, pages)) return 0;
    // A negative index appends here, unlike in FPDFPage_New, where it means the front.
    int at = index < 0 ? dstCount : std::min(index, dstCount);
    return Graft(d, s, pages.data(), int(pages.size()), at) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

DUDA_API FPDF_BOOL FPDF_CopyViewerPreferences(FPDF_DOCUMENT dest, FPDF_DOCUMENT src) {
  Doc* d = AsDoc(dest);
  Doc* s = AsDoc(src);
  if (!d || !s) return 0;
  fz_context* ctx = d->ctx;
  volatile int ok = 0;
  pdf_obj* volatile copy = nullptr;
  fz_try(ctx) {
    pdf_obj* prefs = pdf_dict_gets(ctx, Root(ctx, s->pdf), "ViewerPreferences");
    if (pdf_is_dict(ctx, prefs)) {
      // Grafting makes a deep copy that belongs to the destination. Storing the source object
      // directly would leave references into another document's object numbers.
      copy = pdf_graft_object(ctx, d->pdf, prefs);
      pdf_dict_puts(ctx, Root(ctx, d->pdf), "ViewerPreferences", copy);
      ok = 1;
    }
  }
  fz_always(ctx) { pdf_drop_obj(ctx, copy); }
  fz_catch(ctx) { return 0; }
  return ok;
}

// The page's embedded thumbnail image as a BGRA bitmap; null without one.
DUDA_API FPDF_BITMAP FPDFPage_GetThumbnailAsBitmap(FPDF_PAGE page) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg) return nullptr;
  fz_context* ctx = pg->doc->ctx;
  fz_image* volatile img = nullptr;
  fz_pixmap* volatile pix = nullptr;
  fz_pixmap* volatile rgb = nullptr;
  fz_try(ctx) {
    // A page without a thumbnail stream is not an error: the three pointers stay null and the null
    // test after the catch returns.
    pdf_obj* thumb = pdf_dict_gets(ctx, pg->page->obj, "Thumb");
    if (pdf_is_stream(ctx, thumb)) {
      img = pdf_load_image(ctx, pg->doc->pdf, thumb);
      pix = fz_get_pixmap_from_image(ctx, img, nullptr, nullptr, nullptr, nullptr);
      // Converting to BGR gives the byte order of the bitmap whatever colour space the image had;
      // the last argument keeps an alpha channel if there is one.
      rgb = fz_convert_pixmap(ctx, pix, fz_device_bgr(ctx), nullptr, nullptr, fz_default_color_params, 1);
    }
  }
  fz_always(ctx) {
    fz_drop_pixmap(ctx, pix);
    fz_drop_image(ctx, img);
  }
  fz_catch(ctx) {
    Log("thumbnail: %s", fz_caught_message(ctx));
    // Rgb is not in the fz_always block because the success path still needs it, so the error path
    // has to drop it here.
    fz_drop_pixmap(ctx, rgb);
    return nullptr;
  }
  if (!rgb) return nullptr;
  FPDF_BITMAP bm = nullptr;
  // The loop assumes three colour channels plus an optional alpha. A pixmap with further channels
  // gives no bitmap.
  if (rgb->n == 3 + rgb->alpha) {
    bm = FPDFBitmap_Create(rgb->w, rgb->h, 1);
    if (bm) {
      unsigned char* dst = static_cast<unsigned char*>(FPDFBitmap_GetBuffer(bm));
      int stride = FPDFBitmap_GetStride(bm);
      for (int y = 0; y < rgb->h; ++y) {
        const unsigned char* s = rgb->samples + size_t(y) * rgb->stride;
        // Source and bitmap have separate strides, as rows may be padded, so each row start is
        // computed from its own.
        unsigned char* o = dst + size_t(y) * size_t(stride);
        for (int x = 0; x < rgb->w; ++x, s += rgb->n, o += 4) {
          unsigned a = rgb->alpha ? s[3] : 255;
          // MuPDF's colours are premultiplied by alpha, the bitmap's are not, so they are divided
          // out with rounding. A sample of 100 at alpha 200 gives (25500 + 100) / 200 = 128. Alpha
          // 0 would divide by zero and yields black, and min caps a sample larger than its alpha.
          for (int k = 0; k < 3; ++k) o[k] = a ? static_cast<unsigned char>(std::min(255u, (s[k] * 255u + a / 2) / a)) : 0;
          o[3] = static_cast<unsigned char>(a);
        }
      }
    }
  }
  fz_drop_pixmap(ctx, rgb);
  return bm;
}

// ---------------------------------------------------------------------------
// Attachments: the EmbeddedFiles name tree, read in tree order.

namespace duda {

// Appends the (name, /Filespec dictionary) pairs of a name tree to a flat
// array, in order. Depth bounded; a node seen twice is not walked again.
static void CollectNames(fz_context* ctx, pdf_obj* node, pdf_obj* out, int depth) {
  // pdf_mark_obj returns nonzero when the node is already marked, meaning it is an ancestor in the
  // present walk. That ends loops, which the depth limit alone would follow for 32 levels,
  // possibly many times over.
  if (!node || depth > 32 || pdf_mark_obj(ctx, node)) return;
  fz_try(ctx) {
    pdf_obj* names = pdf_dict_get(ctx, node, PDF_NAME(Names));
    int n = pdf_array_len(ctx, names);
    // Key and value are pushed together, so the output has an even length and entry i sits at 2 *
    // i and 2 * i + 1. The other attachment functions rely on this layout.
    for (int i = 0; i + 1 < n; i += 2) {
      pdf_array_push(ctx, out, pdf_array_get(ctx, names, i));
      pdf_array_push(ctx, out, pdf_array_get(ctx, names, i + 1));
    }
    pdf_obj* kids = pdf_dict_get(ctx, node, PDF_NAME(Kids));
    int nk = pdf_array_len(ctx, kids);
    for (int i = 0; i < nk; ++i) CollectNames(ctx, pdf_array_get(ctx, kids, i), out, depth + 1);
  }
  // Marks must come off even after an error; a node left marked would look empty to the next walk.
  fz_always(ctx) { pdf_unmark_obj(ctx, node); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

static pdf_obj* EmbeddedTree(fz_context* ctx, pdf_document* pdf) {
  return pdf_dict_getp(ctx, Root(ctx, pdf), "Names/EmbeddedFiles");
}

// The flat pair array (caller drops it).
static pdf_obj* AttachmentPairs(fz_context* ctx, pdf_document* pdf) {
  pdf_obj* out = pdf_new_array(ctx, pdf, 8);
  fz_try(ctx) { CollectNames(ctx, EmbeddedTree(ctx, pdf), out, 0); }
  fz_catch(ctx) {
    pdf_drop_obj(ctx, out);
    fz_rethrow(ctx);
  }
  return out;
}

// Writes the pairs back as one flat, sorted tree node.
static int CompareKeys(const void* a, const void* b) {
  // Reads an Item as if it were a pointer to its key, which works because key is the first field.
  // Moving that field would break the sort.
  return strcmp(static_cast<const char* const*>(a)[0], static_cast<const char* const*>(b)[0]);
}

// Replaces the whole EmbeddedFiles entry, so Kids nodes of the old tree are no longer reachable
// through it. Name trees are defined as sorted, and readers may search them by halves, hence the
// sort before storing.
static void StorePairs(fz_context* ctx, pdf_document* pdf, pdf_obj* pairs) {
  int n = pdf_array_len(ctx, pairs) / 2;
  pdf_obj* root = Root(ctx, pdf);
  pdf_obj* names = pdf_dict_get(ctx, root, PDF_NAME(Names));
  if (!pdf_is_dict(ctx, names)) names = pdf_dict_put_dict(ctx, root, PDF_NAME(Names), 1);
  // Sort by key text; keep (key text, index) in a MuPDF block.
  struct Item { const char* key; int i; };
  // Allocated with fz_malloc and not held in a std::vector, since a MuPDF error would jump past a
  // destructor. For an empty list one item is still requested to avoid a zero-size block.
  Item* items = static_cast<Item*>(fz_malloc(ctx, sizeof(Item) * size_t(n > 0 ? n : 1)));
  pdf_obj* arr = nullptr;
  // Does the work of volatile for a variable assigned inside fz_try and used in fz_always.
  fz_var(arr);
  fz_try(ctx) {
    // The key texts are borrowed from the string objects in pairs, so pairs must stay alive until
    // the sort is done.
    for (int i = 0; i < n; ++i) items[i] = {pdf_to_text_string(ctx, pdf_array_get(ctx, pairs, 2 * i)), i};
    qsort(items, size_t(n), sizeof(Item), CompareKeys);
    arr = pdf_new_array(ctx, pdf, 2 * n);
    for (int i = 0; i < n; ++i) {
      // The index stored with each key leads back to its pair, so value and key move together.
      pdf_array_push(ctx, arr, pdf_array_get(ctx, pairs, 2 * items[i].i));
      pdf_array_push(ctx, arr, pdf_array_get(ctx, pairs, 2 * items[i].i + 1));
    }
    pdf_obj* tree = pdf_dict_put_dict(ctx, names, PDF_NAME(EmbeddedFiles), 1);
    pdf_dict_put(ctx, tree, PDF_NAME(Names), arr);
  }
  fz_always(ctx) {
    fz_free(ctx, items);
    pdf_drop_obj(ctx, arr);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

// Makes a handle and registers it with the document, which then owns it. The handle takes its own
// reference to the filespec, so callers still drop theirs. Asking twice for the same attachment
// gives two separate handles.
static Attachment* NewHandle(Doc* d, pdf_obj* filespec) {
  Attachment* a = new (std::nothrow) Attachment;
  if (!a) return nullptr;
  try {
    // Registered before the reference is taken, so that a failure here has just the handle to
    // delete and no reference to give back.
    d->attachments.push_back(a);
  } catch (...) {
    delete a;
    return nullptr;
  }
  a->doc = d;
  a->filespec = pdf_keep_obj(d->ctx, filespec);
  return a;
}

// A stored name is a plain file name: the part after the last separator,
// without control characters; "", "." and ".." are refused.
static std::string SafeName(const std::string& in) {
  size_t cut = in.find_last_of("/\\:");
  std::string s = cut == std::string::npos ? in : in.substr(cut + 1);
  std::string out;
  // Read as unsigned char so that UTF-8 bytes from 0x80 up are not negative and pass the test;
  // with a signed char they would be stripped as control characters.
  for (unsigned char c : s)
    if (c >= 0x20 && c != 0x7F) out.push_back(char(c));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty() || out == "." || out == "..") return {};
  return out;
}

}  // namespace duda

DUDA_API int FPDFDoc_GetAttachmentCount(FPDF_DOCUMENT document) {
  Doc* d = AsDoc(document);
  if (!d) return 0;
  volatile int n = 0;
  pdf_obj* volatile pairs = nullptr;
  fz_try(d->ctx) {
    pairs = AttachmentPairs(d->ctx, d->pdf);
    n = pdf_array_len(d->ctx, pairs) / 2;
  }
  fz_always(d->ctx) { pdf_drop_obj(d->ctx, pairs); }
  fz_catch(d->ctx) { return 0; }
  return n;
}

DUDA_API FPDF_ATTACHMENT FPDFDoc_GetAttachment(FPDF_DOCUMENT document, int index) {
  Doc* d = AsDoc(document);
  if (!d || index < 0) return nullptr;
  pdf_obj* volatile pairs = nullptr;
  pdf_obj* volatile filespec = nullptr;
  fz_try(d->ctx) {
    pairs = AttachmentPairs(d->ctx, d->pdf);
    // Entry 1 has its value at element 3. An extra reference is taken because the pair array is
    // dropped before the handle is made.
    if (index < pdf_array_len(d->ctx, pairs) / 2) filespec = pdf_keep_obj(d->ctx, pdf_array_get(d->ctx, pairs, 2 * index + 1));
  }
  fz_always(d->ctx) { pdf_drop_obj(d->ctx, pairs); }
  fz_catch(d->ctx) { return nullptr; }
  if (!filespec) return nullptr;
  Attachment* a = NewHandle(d, filespec);
  // NewHandle took its own reference if it succeeded, so the local one goes in either case.
  pdf_drop_obj(d->ctx, filespec);
  return reinterpret_cast<FPDF_ATTACHMENT>(a);
}

// Rebuilds the name tree without the entry. Later attachments move down by one index, while open
// handles keep working on their own filespec.
DUDA_API FPDF_BOOL FPDFDoc_DeleteAttachment(FPDF_DOCUMENT document, int index) {
  Doc* d = AsDoc(document);
  if (!d || index < 0) return 0;
  fz_context* ctx = d->ctx;
  pdf_obj* volatile pairs = nullptr;
  volatile int ok = 0;
  fz_try(ctx) {
    pairs = AttachmentPairs(ctx, d->pdf);
    if (index < pdf_array_len(ctx, pairs) / 2) {
      // The value goes first: removing the key first would shift the value down to the key's
      // place. For index 1 elements 3 and then 2 are removed.
      pdf_array_delete(ctx, pairs, 2 * index + 1);
      pdf_array_delete(ctx, pairs, 2 * index);
      StorePairs(ctx, d->pdf, pairs);
      ok = 1;
    }
  }
  fz_always(ctx) { pdf_drop_obj(ctx, pairs); }
  fz_catch(ctx) {
    Log("delete attachment: %s", fz_caught_message(ctx));
    return 0;
  }
  return ok;
}

namespace duda {

// Creates the filespec and links it into the name tree under the same name. It has no embedded
// file yet; FPDFAttachment_SetFile supplies that. The caller receives a reference it must drop, or
// null on error.
static pdf_obj* AddFilespec(Doc* d, const char* name) {
  fz_context* ctx = d->ctx;
  pdf_obj* volatile pairs = nullptr;
  pdf_obj* volatile filespec = nullptr;
  pdf_obj* volatile key = nullptr;
  fz_try(ctx) {
    pairs = AttachmentPairs(ctx, d->pdf);
    int n = pdf_array_len(ctx, pairs) / 2;
    for (int i = 0; i < n; ++i)
      if (!strcmp(pdf_to_text_string(ctx, pdf_array_get(ctx, pairs, 2 * i)), name))
        fz_throw(ctx, FZ_ERROR_GENERIC, "an attachment of that name exists");
    // Added as an object of the document, so the name tree refers to it indirectly and later edits
    // through a handle reach the stored attachment.
    filespec = pdf_add_new_dict(ctx, d->pdf, 4);
    pdf_dict_put(ctx, filespec, PDF_NAME(Type), PDF_NAME(Filespec));
    pdf_dict_put_text_string(ctx, filespec, PDF_NAME(F), name);
    // The name is stored under F and UF; FPDFAttachment_GetName prefers UF and falls back to F.
    pdf_dict_put_text_string(ctx, filespec, PDF_NAME(UF), name);
    key = pdf_new_text_string(ctx, name);
    pdf_array_push(ctx, pairs, key);
    pdf_array_push(ctx, pairs, filespec);
    StorePairs(ctx, d->pdf, pairs);
  }
  fz_always(ctx) {
    // Filespec is missing here on purpose: its reference is the return value, and the catch block
    // drops it on failure.
    pdf_drop_obj(ctx, pairs);
    pdf_drop_obj(ctx, key);
  }
  fz_catch(ctx) {
    Log("add attachment: %s", fz_caught_message(ctx));
    pdf_drop_obj(ctx, filespec);
    return nullptr;
  }
  return filespec;
}

}  // namespace duda

DUDA_API FPDF_ATTACHMENT FPDFDoc_AddAttachment(FPDF_DOCUMENT document, FPDF_WIDESTRING name) {
  Doc* d = AsDoc(document);
  if (!d || !name) return nullptr;
  std::string safe;
  try {
    safe = SafeName(Utf16ToUtf8(name));
  } catch (...) {
    return nullptr;
  }
  // Covers names that SafeName refused, before the document is touched.
  if (safe.empty()) return nullptr;
  pdf_obj* filespec = AddFilespec(d, safe.c_str());
  if (!filespec) return nullptr;
  Attachment* a = NewHandle(d, filespec);
  pdf_drop_obj(d->ctx, filespec);
  return reinterpret_cast<FPDF_ATTACHMENT>(a);
}

namespace duda {

// Counterpart of AsDoc for attachment handles: null when the handle is null or its document has
// been closed.
static Attachment* AsAtt(FPDF_ATTACHMENT h) {
  Attachment* a = reinterpret_cast<Attachment*>(h);
  return a && a->doc && !a->doc->closed ? a : nullptr;
}

// The /Params dictionary of the embedded file stream (null when none).
static pdf_obj* Params(fz_context* ctx, pdf_obj* filespec) {
  pdf_obj* ef = pdf_dict_get(ctx, pdf_dict_get(ctx, filespec, PDF_NAME(EF)), PDF_NAME(F));
  return pdf_dict_get(ctx, ef, PDF_NAME(Params));
}

}  // namespace duda

DUDA_API unsigned long FPDFAttachment_GetName(FPDF_ATTACHMENT attachment, FPDF_WCHAR* buffer, unsigned long buflen) {
  Attachment* a = AsAtt(attachment);
  if (!a) return 0;
  fz_context* ctx = a->doc->ctx;
  char* volatile text = nullptr;
  fz_try(ctx) {
    pdf_obj* n = pdf_dict_get(ctx, a->filespec, PDF_NAME(UF));
    // Older files may carry the F name alone.
    if (!pdf_is_string(ctx, n)) n = pdf_dict_get(ctx, a->filespec, PDF_NAME(F));
    text = fz_strdup(ctx, pdf_to_text_string(ctx, n));
  }
  fz_catch(ctx) { return 0; }
  unsigned long r = 0;
  try {
    r = PutUtf16Bytes(Utf8ToUtf16(text), buffer, buflen);
  } catch (...) {
  }
  fz_free(ctx, text);
  return r;
}

DUDA_API FPDF_BOOL FPDFAttachment_HasKey(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key) {
  Attachment* a = AsAtt(attachment);
  if (!a || !key) return 0;
  volatile int has = 0;
  fz_try(a->doc->ctx) { has = pdf_dict_gets(a->doc->ctx, Params(a->doc->ctx, a->filespec), key) != nullptr; }
  fz_catch(a->doc->ctx) { return 0; }
  return has;
}

// The tests go from specific to general where it matters: a stream also passes MuPDF's dictionary
// test, so it is asked for first. A missing key stays FPDF_OBJECT_UNKNOWN.
DUDA_API FPDF_OBJECT_TYPE FPDFAttachment_GetValueType(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key) {
  Attachment* a = AsAtt(attachment);
  if (!a || !key) return FPDF_OBJECT_UNKNOWN;
  fz_context* ctx = a->doc->ctx;
  volatile int t = FPDF_OBJECT_UNKNOWN;
  fz_try(ctx) {
    pdf_obj* v = pdf_dict_gets(ctx, Params(ctx, a->filespec), key);
    if (!v) t = FPDF_OBJECT_UNKNOWN;
    else if (pdf_is_bool(ctx, v)) t = FPDF_OBJECT_BOOLEAN;
    else if (pdf_is_number(ctx, v)) t = FPDF_OBJECT_NUMBER;
    else if (pdf_is_string(ctx, v)) t = FPDF_OBJECT_STRING;
    else if (pdf_is_name(ctx, v)) t = FPDF_OBJECT_NAME;
    else if (pdf_is_array(ctx, v)) t = FPDF_OBJECT_ARRAY;
    else if (pdf_is_stream(ctx, v)) t = FPDF_OBJECT_STREAM;
    else if (pdf_is_dict(ctx, v)) t = FPDF_OBJECT_DICTIONARY;
    else if (pdf_is_null(ctx, v)) t = FPDF_OBJECT_NULLOBJ;
  }
  fz_catch(ctx) { return FPDF_OBJECT_UNKNOWN; }
  return t;
}

DUDA_API FPDF_BOOL FPDFAttachment_SetStringValue(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key,
                                                 FPDF_WIDESTRING value) {
  Attachment* a = AsAtt(attachment);
  if (!a || !key || !*key) return 0;
  std::string v;
  try {
    v = Utf16ToUtf8(value);
  } catch (...) {
    return 0;
  }
  fz_context* ctx = a->doc->ctx;
  const char* text = v.c_str();
  fz_try(ctx) {
    pdf_obj* params = Params(ctx, a->filespec);
    // Params comes into being with the file stream, so on a new attachment FPDFAttachment_SetFile
    // has to run before any value can be set.
    if (!params) fz_throw(ctx, FZ_ERROR_GENERIC, "the attachment has no file yet");
    // The _drop form takes over the new string, so there is no reference left to release here.
    pdf_dict_puts_drop(ctx, params, key, pdf_new_text_string(ctx, text));
  }
  fz_catch(ctx) { return 0; }
  return 1;
}

DUDA_API unsigned long FPDFAttachment_GetStringValue(FPDF_ATTACHMENT attachment, FPDF_BYTESTRING key,
                                                     FPDF_WCHAR* buffer, unsigned long buflen) {
  Attachment* a = AsAtt(attachment);
  if (!a || !key) return 0;
  fz_context* ctx = a->doc->ctx;
  char* volatile text = nullptr;
  fz_try(ctx) {
    pdf_obj* v = pdf_dict_gets(ctx, Params(ctx, a->filespec), key);
    if (pdf_is_string(ctx, v) && !strcmp(key, "CheckSum")) {
      // The checksum is binary; it is given out as hex.
      const unsigned char* s = reinterpret_cast<const unsigned char*>(pdf_to_str_buf(ctx, v));
      size_t n = pdf_to_str_len(ctx, v);
      // Two digits a byte and one closing zero: a 16-byte checksum needs 33 bytes.
      text = static_cast<char*>(fz_malloc(ctx, n * 2 + 1));
      // Every call writes two digits and a zero that the next call overwrites, which is why the
      // size passed is 3. Bytes 0A FF come out as "0AFF".
      for (size_t i = 0; i < n; ++i) snprintf(text + 2 * i, 3, "%02X", s[i]);
      text[2 * n] = 0;
    } else if (pdf_is_string(ctx, v) || pdf_is_name(ctx, v)) {
      text = fz_strdup(ctx, pdf_is_name(ctx, v) ? pdf_to_name(ctx, v) : pdf_to_text_string(ctx, v));
    } else if (pdf_is_number(ctx, v)) {
      char num[64];
      // Integers are printed through the 64-bit path, because %g would shorten values with more
      // than six digits.
      if (pdf_is_int(ctx, v)) snprintf(num, sizeof num, "%lld", (long long)pdf_to_int64(ctx, v));
      else snprintf(num, sizeof num, "%g", pdf_to_real(ctx, v));
      text = fz_strdup(ctx, num);
    }
  }
  fz_catch(ctx) { return 0; }
  unsigned long r = 2;
  try {
    r = PutUtf16Bytes(Utf8ToUtf16(text), buffer, buflen);
  } catch (...) {
    r = 0;
  }
  fz_free(ctx, text);
  return r;
}

// Embeds new content, replacing an earlier file of the same attachment. Params is built anew, so
// strings set before with FPDFAttachment_SetStringValue do not carry over to it.
DUDA_API FPDF_BOOL FPDFAttachment_SetFile(FPDF_ATTACHMENT attachment, FPDF_DOCUMENT document, const void* contents,
                                          unsigned long len) {
  Attachment* a = AsAtt(attachment);
  Doc* d = AsDoc(document);
  // The handle must belong to the document passed in, as the stream is added to that document and
  // linked from the handle's filespec. Null contents are accepted with length 0, which makes an
  // empty file.
  if (!a || !d || a->doc != d || (!contents && len)) return 0;
  fz_context* ctx = d->ctx;
  fz_buffer* volatile buf = nullptr;
  pdf_obj* volatile stream = nullptr;
  fz_try(ctx) {
    // The bytes are copied, so the caller may release its buffer after the call.
    buf = fz_new_buffer_from_copied_data(ctx, static_cast<const unsigned char*>(contents), len);
    stream = pdf_add_stream(ctx, d->pdf, buf, nullptr, 0);
    pdf_dict_put(ctx, stream, PDF_NAME(Type), PDF_NAME(EmbeddedFile));
    pdf_dict_put_int(ctx, stream, PDF_NAME(DL), int64_t(len));
    pdf_obj* params = pdf_dict_put_dict(ctx, stream, PDF_NAME(Params), 4);
    pdf_dict_put_int(ctx, params, PDF_NAME(Size), int64_t(len));
    int64_t now = int64_t(time(nullptr));
    pdf_dict_put_date(ctx, params, PDF_NAME(CreationDate), now);
    pdf_dict_put_date(ctx, params, PDF_NAME(ModDate), now);
    unsigned char md5[16];
    fz_md5_buffer(ctx, buf, md5);
    // The digest is stored as 16 raw bytes with an explicit length, since it may contain zeros.
    pdf_dict_put_string(ctx, params, PDF_NAME(CheckSum), reinterpret_cast<const char*>(md5), 16);
    // The filespec is changed last, so an error in an earlier step leaves its previous file
    // linked.
    pdf_obj* ef = pdf_dict_put_dict(ctx, a->filespec, PDF_NAME(EF), 1);
    pdf_dict_put(ctx, ef, PDF_NAME(F), stream);
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, stream);
    fz_drop_buffer(ctx, buf);
  }
  fz_catch(ctx) {
    Log("attachment content: %s", fz_caught_message(ctx));
    return 0;
  }
  return 1;
}

// The size is reported even when the buffer is null or too small, and the call still returns 1;
// the caller compares outLen with its buffer length to learn whether bytes were copied.
DUDA_API FPDF_BOOL FPDFAttachment_GetFile(FPDF_ATTACHMENT attachment, void* buffer, unsigned long buflen,
                                          unsigned long* outLen) {
  Attachment* a = AsAtt(attachment);
  if (!a || !outLen) return 0;
  fz_context* ctx = a->doc->ctx;
  fz_buffer* volatile buf = nullptr;
  fz_try(ctx) {
    pdf_obj* ef = pdf_dict_get(ctx, pdf_dict_get(ctx, a->filespec, PDF_NAME(EF)), PDF_NAME(F));
    if (!pdf_is_stream(ctx, ef)) fz_throw(ctx, FZ_ERROR_GENERIC, "no embedded file");
    // Loads the stream with its filters undone, so the size is that of the original file, not of
    // the compressed data.
    buf = pdf_load_stream(ctx, ef);
  }
  fz_catch(ctx) { return 0; }
  unsigned char* data = nullptr;
  // Data points into the buffer and is not a copy, so it has to be used before the drop below.
  size_t n = fz_buffer_storage(ctx, buf, &data);
  *outLen = static_cast<unsigned long>(n);
  if (buffer && buflen >= n && n) memcpy(buffer, data, n);
  fz_drop_buffer(ctx, buf);
  return 1;
}

// ---------------------------------------------------------------------------
// Strings handed out by value

DUDA_API FPDF_RESULT FPDF_BStr_Init(FPDF_BSTR* bstr) {
  // Must run before the first FPDF_BStr_Set, which hands str to realloc and so needs null or an
  // earlier block there.
  if (!bstr) return -1;
  bstr->str = nullptr;
  bstr->len = 0;
  return 0;
}

DUDA_API FPDF_RESULT FPDF_BStr_Set(FPDF_BSTR* bstr, const char* cstr, int length) {
  if (!bstr || !cstr) return -1;
  // Length -1 asks for the text up to its closing zero; other negative values are refused.
  if (length == -1) length = int(strlen(cstr));
  if (length < 0) return -1;
  // The old block is reused or freed by realloc, and on failure it stays valid in bstr, which is
  // not yet changed. Because the block can move, cstr must not point into the same string.
  char* p = static_cast<char*>(realloc(bstr->str, size_t(length) + 1));
  if (!p) return -1;
  memcpy(p, cstr, size_t(length));
  p[length] = 0;
  bstr->str = p;
  bstr->len = length;
  return 0;
}

DUDA_API FPDF_RESULT FPDF_BStr_Clear(FPDF_BSTR* bstr) {
  if (!bstr) return -1;
  // Resetting both fields after the free makes a second clear harmless and lets the string be set
  // again.
  free(bstr->str);
  bstr->str = nullptr;
  bstr->len = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Features this engine does not have; each returns its documented failure
// value (see README.md).

DUDA_API void FPDF_SetSandBoxPolicy(FPDF_DWORD, FPDF_BOOL) {}
DUDA_API void FPDF_SetTypefaceAccessibleFunc(void*) {}
DUDA_API void FPDF_SetPrintTextWithGDI(FPDF_BOOL) {}
DUDA_API FPDF_BOOL FPDF_SetPrintMode(int) { return 0; }
DUDA_API FPDF_DOCUMENT FPDF_ImportNPagesToOne(FPDF_DOCUMENT, float, float, size_t, size_t) { return nullptr; }
DUDA_API const char* FPDF_GetRecommendedV8Flags() { return nullptr; }
DUDA_API void* FPDF_GetArrayBufferAllocatorSharedInstance() { return nullptr; }
DUDA_API FPDF_BOOL FPDF_LoadXFA(FPDF_DOCUMENT) { return 0; }
DUDA_API const FPDF_CharsetFontMap* FPDF_GetDefaultTTFMap() {
  // The list holds nothing but the end mark with charset -1, so a caller walking it finds no
  // fonts. Being static, it stays valid after the return.
  static const FPDF_CharsetFontMap kEmpty[] = {{-1, nullptr}};
  return kEmpty;
}
DUDA_API void FPDF_AddInstalledFont(void*, const char*, int) {}
DUDA_API void FPDF_SetSystemFontInfo(FPDF_SYSFONTINFO*) {}
DUDA_API FPDF_SYSFONTINFO* FPDF_GetDefaultSystemFontInfo() { return nullptr; }
// The fonts are built into the library; there are no resources to load.
DUDA_API void FPDF_InitEmbeddedLibraries(const char*) {}

// ---------------------------------------------------------------------------
// Flattening: the visible annotations' normal appearances become part of the
// page content and the annotations leave the page.

namespace duda {

// Returns FLATTEN_* ; the page's content and resources are changed in place
// and the flattened annotations are appended to Done.
static int FlattenObj(fz_context* ctx, pdf_document* pdf, pdf_obj* page, int forPrint, pdf_obj* done) {
  pdf_obj* annots = pdf_dict_get(ctx, page, PDF_NAME(Annots));
  int n = pdf_array_len(ctx, annots);
  if (n == 0) return FLATTEN_NOTHINGTODO;
  int result = FLATTEN_NOTHINGTODO;
  fz_buffer* buf = nullptr;
  pdf_obj* res = nullptr;
  pdf_obj* pre = nullptr;
  pdf_obj* post = nullptr;
  fz_var(buf);
  fz_var(res);
  fz_var(pre);
  fz_var(post);
  fz_try(ctx) {
    buf = fz_new_buffer(ctx, 256);
    // Closes the "q" that the leading stream opens around the old content. Without this pair a
    // scale or clip left behind by the page would also apply to the appearances.
    fz_append_string(ctx, buf, "Q\n");
    // Resources may be inherited: the page gets its own copy.
    pdf_obj* inherited = pdf_dict_get_inheritable(ctx, page, PDF_NAME(Resources));
    res = pdf_is_dict(ctx, inherited) ? pdf_copy_dict(ctx, inherited) : pdf_new_dict(ctx, pdf, 1);
    pdf_obj* xobjs = pdf_dict_get(ctx, res, PDF_NAME(XObject));
    // The XObject dictionary is copied too, because copying the resources is shallow and other
    // pages may share the inner one.
    xobjs = pdf_is_dict(ctx, xobjs) ? pdf_copy_dict(ctx, xobjs) : pdf_new_dict(ctx, pdf, 4);
    // Res takes over the reference, so xobjs is borrowed from here on, and names added below
    // appear in res.
    pdf_dict_put_drop(ctx, res, PDF_NAME(XObject), xobjs);
    int flat = 0;
    for (int i = 0; i < n; ++i) {
      pdf_obj* a = pdf_array_get(ctx, annots, i);
      int flags = pdf_dict_get_int(ctx, a, PDF_NAME(F));
      // Printing requires the Print flag, while screen output requires that NoView is not set.
      // Hidden and Invisible exclude an annotation from both.
      bool visible = !(flags & (PDF_ANNOT_IS_HIDDEN | PDF_ANNOT_IS_INVISIBLE)) &&
                     (forPrint ? (flags & PDF_ANNOT_IS_PRINT) : !(flags & PDF_ANNOT_IS_NO_VIEW));
      pdf_obj* ap = pdf_dict_getp(ctx, a, "AP/N");
      // An appearance with several states, such as a check box, is a dictionary of streams, and AS
      // names the current one.
      if (ap && !pdf_is_stream(ctx, ap)) ap = pdf_dict_get(ctx, ap, pdf_dict_get(ctx, a, PDF_NAME(AS)));
      if (!visible || !pdf_is_stream(ctx, ap)) continue;
      fz_rect rect = pdf_dict_get_rect(ctx, a, PDF_NAME(Rect));
      // The form's Matrix applies before the placement, so the box to be fitted is the BBox after
      // that matrix.
      fz_rect bbox = fz_transform_rect(pdf_dict_get_rect(ctx, ap, PDF_NAME(BBox)), pdf_dict_get_matrix(ctx, ap, PDF_NAME(Matrix)));
      pdf_array_push(ctx, done, a);
      if (fz_is_empty_rect(rect) || fz_is_empty_rect(bbox)) continue;  // nothing to draw; the annotation goes
      // Scale that fits the box to the annotation's Rect. For x from 5 to 30 in the box and 100 to
      // 150 on the page, sx is 50 / 25 = 2. The empty tests above keep the divisors from being
      // zero.
      float sx = (rect.x1 - rect.x0) / (bbox.x1 - bbox.x0), sy = (rect.y1 - rect.y0) / (bbox.y1 - bbox.y0);
      char name[32];
      // Counts on until the name is free, since the page may already hold FlatAnnot names from an
      // earlier flattening.
      do snprintf(name, sizeof name, "FlatAnnot%d", flat++);
      while (pdf_dict_gets(ctx, xobjs, name));
      // The Do operator needs a form XObject, so the appearance stream is labelled as one in case
      // it lacks the entries.
      pdf_dict_put(ctx, ap, PDF_NAME(Type), PDF_NAME(XObject));
      pdf_dict_put(ctx, ap, PDF_NAME(Subtype), PDF_NAME(Form));
      pdf_dict_puts(ctx, xobjs, name, ap);
      // The offset moves the scaled corner onto the Rect: with x0 = 5 and sx = 2 it is 100 - 10 =
      // 90, so 5 lands on 100 and 30 on 150. Each appearance has its own q and Q, so the matrices
      // do not add up.
      fz_append_printf(ctx, buf, "q %g 0 0 %g %g %g cm /%s Do Q\n", sx, sy, rect.x0 - bbox.x0 * sx,
                       rect.y0 - bbox.y0 * sy, name);
      result = FLATTEN_SUCCESS;
    }
    if (result == FLATTEN_SUCCESS) {
      fz_buffer* q = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>("q\n"), 2);
      // A nested try, so that the small buffer is dropped whether or not the stream could be
      // added.
      fz_try(ctx) { pre = pdf_add_stream(ctx, pdf, q, nullptr, 0); }
      fz_always(ctx) { fz_drop_buffer(ctx, q); }
      fz_catch(ctx) { fz_rethrow(ctx); }
      post = pdf_add_stream(ctx, pdf, buf, nullptr, 0);
      pdf_obj* old = pdf_dict_get(ctx, page, PDF_NAME(Contents));
      pdf_obj* contents = pdf_new_array(ctx, pdf, 4);
      // The final order is the opening q, the old content untouched, then the stream with Q and
      // the appearances, which therefore draw on top.
      pdf_array_push(ctx, contents, pre);
      // Contents may be one stream or an array. An array is spread out, because a nested array is
      // not valid there.
      if (pdf_is_array(ctx, old)) {
        for (int i = 0; i < pdf_array_len(ctx, old); ++i) pdf_array_push(ctx, contents, pdf_array_get(ctx, old, i));
      } else if (old) {
        pdf_array_push(ctx, contents, old);
      }
      pdf_array_push(ctx, contents, post);
      pdf_dict_put_drop(ctx, page, PDF_NAME(Contents), contents);
      pdf_dict_put(ctx, page, PDF_NAME(Resources), res);
    }
  }
  fz_always(ctx) {
    fz_drop_buffer(ctx, buf);
    pdf_drop_obj(ctx, res);
    pdf_drop_obj(ctx, pre);
    pdf_drop_obj(ctx, post);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return result;
}

// Takes the flattened annotations off the page (and its annotation lists).
static void RemoveAnnots(fz_context* ctx, pdf_page* page, pdf_obj* done) {
  for (int i = 0; i < pdf_array_len(ctx, done); ++i) {
    pdf_obj* target = pdf_array_get(ctx, done, i);
    pdf_annot* hit = nullptr;
    // The search is finished before the delete and starts afresh for the next target, so no loop
    // steps on from an annotation that has just been removed.
    for (pdf_annot* a = pdf_first_annot(ctx, page); a && !hit; a = pdf_next_annot(ctx, a))
      if (!pdf_objcmp(ctx, pdf_annot_obj(ctx, a), target)) hit = a;
    // MuPDF keeps form widgets in a list apart from the other annotations, so both have to be
    // searched.
    for (pdf_annot* w = pdf_first_widget(ctx, page); w && !hit; w = pdf_next_widget(ctx, w))
      if (!pdf_objcmp(ctx, pdf_annot_obj(ctx, w), target)) hit = w;
    if (hit) pdf_delete_annot(ctx, page, hit);
  }
}

}  // namespace duda

// Runs in two steps: FlattenObj writes the appearances into the page, then RemoveAnnots deletes
// their annotations, so none is drawn twice. An nFlag of 1 selects the print rules, any other
// value those for the screen.
DUDA_API int FPDFPage_Flatten(FPDF_PAGE page, int nFlag) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg) return FLATTEN_FAIL;
  fz_context* ctx = pg->doc->ctx;
  volatile int r = FLATTEN_FAIL;
  pdf_obj* volatile done = nullptr;
  fz_try(ctx) {
    done = pdf_new_array(ctx, pg->doc->pdf, 4);
    r = FlattenObj(ctx, pg->doc->pdf, pg->page->obj, nFlag == 1, done);
    // Annotations are removed just on FLATTEN_SUCCESS; with any other result they stay on the
    // page.
    if (r == FLATTEN_SUCCESS) RemoveAnnots(ctx, pg->page, done);
  }
  fz_always(ctx) { pdf_drop_obj(ctx, done); }
  fz_catch(ctx) {
    Log("flatten: %s", fz_caught_message(ctx));
    return FLATTEN_FAIL;
  }
  // Content, resources and annotation lists may have changed, so what the Page holds is refreshed.
  ReloadGeometry(pg);
  return r;
}
