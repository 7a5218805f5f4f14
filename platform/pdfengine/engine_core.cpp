// Library set-up, documents, pages, bitmaps and rendering.
//
// Every entry runs its MuPDF calls between fz_try and fz_catch in a function
// that holds no C++ object with a destructor, so an error unwinds through C
// frames only. MuPDF's messages go to the engine's messages (engine_log.cpp),
// never to stderr.
#include "engine.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <mutex>
#include <new>

#include "platform/rtl/hugepages.h"

namespace duda {

// ---------------------------------------------------------------------------
// Last error, log, allocator, locks, base context

static thread_local unsigned long tLastError = FPDF_ERR_SUCCESS;
void SetLastError(unsigned long code) { tLastError = code; }

// The memory budget of the whole engine: LMR_PDF_MEMORY_CAP bytes when set,
// else 4 GiB (the limits record's default for the largest decoded buffer),
// until the program hands down its record's value (DUDA_SetLimits).
static std::atomic<int64_t> gUsed{0};
static std::atomic<int64_t> gCap{0};

static int64_t MemoryCap() {
  static std::once_flag once;
  std::call_once(once, [] {
    int64_t cap = int64_t(4) << 30;
    if (const char* e = getenv("LMR_PDF_MEMORY_CAP")) {
      char* end = nullptr;
      long long v = strtoll(e, &end, 10);
      if (end != e && v > 0) cap = v;
    }
    gCap = cap;
  });
  return gCap.load();
}

void SetMemoryCap(int64_t cap) {
  MemoryCap();  // the environment's value first, so that it cannot undo this one later
  gCap = cap;
}

// Each block carries its size in front so that frees and reallocs can
// settle the account.
struct alignas(16) BlockHead { size_t size; size_t pad; };

static bool Reserve(size_t n) {
  int64_t cap = MemoryCap();
  if (n > size_t(cap)) return false;
  int64_t before = gUsed.fetch_add(int64_t(n));
  if (before + int64_t(n) > cap) {
    gUsed.fetch_sub(int64_t(n));
    return false;
  }
  return true;
}

static void* CapMallocImp(void*, size_t n) {
  if (n > SIZE_MAX - sizeof(BlockHead) || !Reserve(n)) return nullptr;
  auto* h = static_cast<BlockHead*>(malloc(sizeof(BlockHead) + n));
  if (!h) { gUsed.fetch_sub(int64_t(n)); return nullptr; }
  h->size = n;
  // A large block is a pixmap or a decoded image about to be written
  // whole: huge pages, or its pages made present in one call, instead of a
  // fault for every 4 KB of it.
  if (n >= kIEPrefaultBlock) IEPrepareBlock(h + 1, n);
  return h + 1;
}

static void CapFreeImp(void*, void* p) {
  if (!p) return;
  BlockHead* h = static_cast<BlockHead*>(p) - 1;
  gUsed.fetch_sub(int64_t(h->size));
  free(h);
}

static void* CapReallocImp(void* u, void* p, size_t n) {
  if (!p) return CapMallocImp(u, n);
  if (n == 0) { CapFreeImp(u, p); return nullptr; }
  BlockHead* h = static_cast<BlockHead*>(p) - 1;
  size_t old = h->size;
  if (n > old && !Reserve(n - old)) return nullptr;
  if (n > SIZE_MAX - sizeof(BlockHead)) { gUsed.fetch_sub(int64_t(n - old)); return nullptr; }
  auto* nh = static_cast<BlockHead*>(realloc(h, sizeof(BlockHead) + n));
  if (!nh) {
    if (n > old) gUsed.fetch_sub(int64_t(n - old));
    return nullptr;
  }
  if (n < old) gUsed.fetch_sub(int64_t(old - n));
  nh->size = n;
  return nh + 1;
}

void* CapAlloc(size_t n) { return CapMallocImp(nullptr, n); }
void* CapRealloc(void* p, size_t n) { return CapReallocImp(nullptr, p, n); }
void CapFree(void* p) { CapFreeImp(nullptr, p); }

static fz_alloc_context gAlloc = {nullptr, CapMallocImp, CapReallocImp, CapFreeImp};

static std::mutex gLocks[FZ_LOCK_MAX];
static void LockImp(void*, int lock) { gLocks[lock].lock(); }
static void UnlockImp(void*, int lock) { gLocks[lock].unlock(); }
static fz_locks_context gLocksCtx = {nullptr, LockImp, UnlockImp};

static std::mutex gBaseLock;
static fz_context* gBase = nullptr;

// Colours convert without ICC profiles: DeviceCMYK comes out as the
// interface's callers know it from other renderers (plain complement
// arithmetic), not through a press profile.
static void SetCallbacks(fz_context* ctx) {
  fz_set_error_callback(ctx, LibraryMessage, nullptr);
  fz_set_warning_callback(ctx, LibraryMessage, nullptr);
  fz_disable_icc(ctx);
}

fz_context* BaseContext() {
  std::lock_guard<std::mutex> g(gBaseLock);
  if (!gBase) {
    gBase = fz_new_context(&gAlloc, &gLocksCtx, FZ_STORE_DEFAULT);
    if (gBase) SetCallbacks(gBase);
  }
  return gBase;
}

fz_context* NewDocContext() {
  fz_context* base = BaseContext();
  if (!base) return nullptr;
  fz_context* ctx = fz_clone_context(base);
  if (ctx) SetCallbacks(ctx);
  return ctx;
}

void DropDocContext(fz_context* ctx) { if (ctx) fz_drop_context(ctx); }

// ---------------------------------------------------------------------------
// Text helpers

std::u16string Utf8ToUtf16(const char* s) {
  std::u16string out;
  if (!s) return out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t c = *p++;
    int extra = 0;
    if (c >= 0xF0 && c < 0xF8) { c &= 0x07; extra = 3; }
    else if (c >= 0xE0) { c &= 0x0F; extra = 2; }
    else if (c >= 0xC0) { c &= 0x1F; extra = 1; }
    else if (c >= 0x80) { c = 0xFFFD; }
    if (c >= 0xF8 && extra == 0) c = 0xFFFD;
    for (int i = 0; i < extra; ++i) {
      if ((*p & 0xC0) != 0x80) { c = 0xFFFD; break; }
      c = (c << 6) | (*p++ & 0x3F);
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

std::string Utf16ToUtf8(const unsigned short* s) {
  std::string out;
  if (!s) return out;
  for (size_t i = 0; s[i]; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    char tmp[8];
    int n = fz_runetochar(tmp, int(c));
    out.append(tmp, size_t(n));
  }
  return out;
}

unsigned long PutUtf16Bytes(const std::u16string& s, void* buffer, unsigned long buflen) {
  unsigned long need = static_cast<unsigned long>((s.size() + 1) * 2);
  if (buffer && buflen >= need) {
    unsigned char* b = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < s.size(); ++i) {
      b[2 * i] = static_cast<unsigned char>(s[i] & 0xFF);
      b[2 * i + 1] = static_cast<unsigned char>(s[i] >> 8);
    }
    b[need - 2] = b[need - 1] = 0;
  }
  return need;
}

// Windows-1252 for the bytes 0x80..0x9F; the rest of 0xA0..0xFF is Latin-1.
static const uint16_t kCp1252High[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// The other spelling of a password: UTF-8 text as Windows-1252 bytes, or
// Windows-1252 bytes as UTF-8. False when there is none (plain ASCII, or a
// character Windows-1252 lacks).
static bool AltPassword(const char* pw, char* out, size_t outSize) {
  if (!pw) return false;
  size_t len = strlen(pw);
  bool ascii = true;
  for (size_t i = 0; i < len; ++i) if (static_cast<unsigned char>(pw[i]) >= 0x80) ascii = false;
  if (ascii || len * 3 + 1 > outSize) return false;
  // Valid UTF-8?
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pw);
  size_t o = 0;
  bool utf8 = true;
  for (size_t i = 0; i < len && utf8;) {
    int rune = 0;
    int n = fz_chartorune(&rune, reinterpret_cast<const char*>(p + i));
    if (rune == 0xFFFD && !(p[i] == 0xEF && i + 2 < len && p[i + 1] == 0xBF && p[i + 2] == 0xBD)) {
      utf8 = false;
      break;
    }
    i += size_t(n);
    if (rune < 0x80 || (rune >= 0xA0 && rune <= 0xFF)) { out[o++] = char(rune); continue; }
    int k = 0;
    while (k < 32 && kCp1252High[k] != rune) ++k;
    if (k == 32) return false;
    out[o++] = char(0x80 + k);
  }
  if (!utf8) {
    o = 0;
    for (size_t i = 0; i < len; ++i) {
      unsigned c = p[i];
      int rune = c < 0x80 ? int(c) : (c < 0xA0 ? kCp1252High[c - 0x80] : int(c));
      if (rune == 0) return false;
      o += size_t(fz_runetochar(out + o, rune));
    }
  }
  out[o] = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Unsupported-feature handler

static std::atomic<UNSUPPORT_INFO*> gUnsupported{nullptr};

void ReportUnsupported(int code) {
  UNSUPPORT_INFO* h = gUnsupported.load();
  if (h && h->FSDK_UnSupport_Handler) h->FSDK_UnSupport_Handler(h, code);
}

// ---------------------------------------------------------------------------
// Documents

// What an opening found, and the bytes the document stands on.
struct Opening {
  pdf_document* pdf = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
  unsigned char* owned = nullptr;  // the engine's copy, when it has one
  FPDF_FILEACCESS* access = nullptr;  // or the caller's reader, asked for what MuPDF needs
  TreeReport tree;
  int features = 0;
  unsigned long err = FPDF_ERR_SUCCESS;
  bool unstable = false;  // objects are not where the table says: MuPDF would repair it later
  bool salvaged = false;
};

// Whether the bytes at At (white space before it allowed) are the header
// "Num G obj" followed by white space or a delimiter, as MuPDF's parser
// wants it.
static bool HeaderAt(const unsigned char* d, size_t size, size_t at, int num) {
  auto white = [](unsigned char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == 0; };
  auto digits = [&](long long* v) {
    size_t start = at;
    *v = 0;
    while (at < size && at - start < 10 && d[at] >= '0' && d[at] <= '9') *v = *v * 10 + (d[at++] - '0');
    return at > start;
  };
  while (at < size && white(d[at])) ++at;
  long long n = 0, gen = 0;
  if (!digits(&n) || n != num || at >= size || !white(d[at])) return false;
  while (at < size && white(d[at])) ++at;
  if (!digits(&gen) || at >= size || !white(d[at])) return false;
  while (at < size && white(d[at])) ++at;
  if (size - at < 3 || memcmp(d + at, "obj", 3) != 0) return false;
  at += 3;
  return at == size || white(d[at]) || strchr("<[(/%", d[at]) != nullptr;
}

// A document read through the caller's reader: MuPDF asks for blocks as it
// needs them, so a page of a large file costs that page's objects, not the
// file. A failed read ends the stream with an error and is remembered, so
// that the load can say the file could not be read.
struct AccessStream {
  FPDF_FILEACCESS* access;
  uint64_t pos;       // where the next block is read
  uint64_t bufStart;  // the file offset of buf[0] and how many bytes buf holds
  size_t bufLen;
  size_t want;        // the next block's size: small after a seek, growing while reads run on
  bool failed;
  unsigned char buf[64 * 1024];
};

static int AccessNext(fz_context* ctx, fz_stream* stm, size_t) {
  AccessStream* s = static_cast<AccessStream*>(stm->state);
  uint64_t len = s->access->m_FileLen;
  if (s->pos >= len) return EOF;
  size_t n = len - s->pos < s->want ? size_t(len - s->pos) : s->want;
  s->want = s->want * 2 < sizeof s->buf ? s->want * 2 : sizeof s->buf;
  if (!s->access->m_GetBlock(s->access->m_Param, static_cast<unsigned long>(s->pos), s->buf,
                             static_cast<unsigned long>(n))) {
    s->failed = true;
    s->bufLen = 0;
    char where[32];
    snprintf(where, sizeof where, "%llu", (unsigned long long)s->pos);
    fz_throw(ctx, FZ_ERROR_GENERIC, "the file could not be read at offset %s", where);
  }
  s->bufStart = s->pos;
  s->bufLen = n;
  stm->rp = s->buf;
  stm->wp = s->buf + n;
  s->pos += n;
  stm->pos = int64_t(s->pos);
  return *stm->rp++;
}

// A seek inside the block at hand keeps it: a stream's filter seeks back to
// its own offset before every read, and each of those would otherwise cost
// a new block.
static void AccessSeek(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  AccessStream* s = static_cast<AccessStream*>(stm->state);
  int64_t len = int64_t(s->access->m_FileLen);
  int64_t to = whence == SEEK_END ? len + offset : offset;  // MuPDF turns SEEK_CUR into SEEK_SET
  if (to < 0) to = 0;
  if (to > len) to = len;
  if (s->bufLen > 0 && uint64_t(to) >= s->bufStart && uint64_t(to) < s->bufStart + s->bufLen) {
    s->pos = s->bufStart + s->bufLen;
    stm->pos = int64_t(s->pos);
    stm->rp = s->buf + (uint64_t(to) - s->bufStart);
    stm->wp = s->buf + s->bufLen;
    return;
  }
  if (uint64_t(to) != s->pos) s->want = 4096;  // a seek to where the reads stopped goes on reading
  s->pos = uint64_t(to);
  stm->pos = to;
  stm->rp = stm->wp = s->buf;
}

static void AccessDrop(fz_context* ctx, void* state) { fz_free(ctx, state); }

static fz_stream* OpenAccess(fz_context* ctx, FPDF_FILEACCESS* access, AccessStream** state) {
  AccessStream* s = static_cast<AccessStream*>(fz_malloc(ctx, sizeof(AccessStream)));
  s->access = access;
  s->pos = 0;
  s->bufStart = 0;
  s->bufLen = 0;
  s->want = 4096;
  s->failed = false;
  fz_stream* stm = fz_new_stream(ctx, s, AccessNext, AccessDrop);  // owns s, also when it throws
  stm->seek = AccessSeek;
  *state = s;
  return stm;
}

// Bytes of the document at Offset: from memory, or through the reader. The
// reader is asked in whole small windows so that a walk over many objects
// in file order costs few calls.
struct ByteWindow {
  const Opening* o;
  uint64_t start = 0;
  size_t len = 0;
  unsigned char buf[4096];
};

static size_t BytesAt(ByteWindow* w, uint64_t offset, const unsigned char** out, size_t want) {
  const Opening* o = w->o;
  if (o->data) {
    if (offset >= o->size) return 0;
    *out = o->data + offset;
    return o->size - offset < want ? size_t(o->size - offset) : want;
  }
  uint64_t len = o->access->m_FileLen;
  if (offset >= len) return 0;
  if (offset < w->start || offset + want > w->start + w->len) {
    size_t n = len - offset < sizeof w->buf ? size_t(len - offset) : sizeof w->buf;
    if (!o->access->m_GetBlock(o->access->m_Param, static_cast<unsigned long>(offset), w->buf,
                               static_cast<unsigned long>(n))) {
      w->len = 0;
      return 0;
    }
    w->start = offset;
    w->len = n;
  }
  *out = w->buf + (offset - w->start);
  size_t have = size_t(w->start + w->len - offset);
  return have < want ? have : want;
}

// Whether every in-use entry of the cross-reference table points at its
// object's header. MuPDF repairs a file when it meets an entry that does
// not, at any later time (a page, its contents), and the repaired document
// may lose what the walk over the first one found. A header is looked for in
// the 256 bytes at its offset.
static bool HeadersWhereTableSays(fz_context* ctx, pdf_document* pdf, const Opening* o) {
  int len = pdf_xref_len(ctx, pdf);
  ByteWindow w{o, 0, 0, {}};
  for (int num = 1; num < len && num < MaxObjects(); ++num) {
    pdf_xref_entry* e = pdf_get_xref_entry_no_null(ctx, pdf, num);
    if (e->type != 'n' || e->ofs <= 0) continue;
    const unsigned char* at = nullptr;
    size_t n = BytesAt(&w, uint64_t(e->ofs), &at, 256);
    if (n == 0 || !HeaderAt(at, n, 0, num)) return false;
  }
  return true;
}

// The whole file through the caller's reader, in bounded blocks (what the
// salvage reads object by object).
static unsigned char* ReadAllThrough(FPDF_FILEACCESS* access, size_t* outSize) {
  *outSize = 0;
  size_t size = access->m_FileLen;
  unsigned char* buf = static_cast<unsigned char*>(CapAlloc(size));
  if (!buf) return nullptr;
  const size_t block = size_t(1) << 20;
  for (size_t pos = 0; pos < size;) {
    size_t n = size - pos < block ? size - pos : block;
    if (!access->m_GetBlock(access->m_Param, static_cast<unsigned long>(pos), buf + pos,
                            static_cast<unsigned long>(n))) {
      CapFree(buf);
      return nullptr;
    }
    pos += n;
  }
  *outSize = size;
  return buf;
}

// One attempt at a document: MuPDF opens o->data (repairing a broken
// cross-reference table on its own), the password is tried in both
// spellings, and the page tree is prepared. o->pdf stays null with o->err
// on failure.
static void OpenOnce(fz_context* ctx, Opening* o, const char* password, const char* alt) {
  pdf_document* volatile pdf = nullptr;
  fz_stream* volatile stm = nullptr;
  AccessStream* volatile reader = nullptr;
  volatile int readFailed = 0;
  volatile unsigned long code = FPDF_ERR_SUCCESS;
  fz_try(ctx) {
    if (o->access) {
      AccessStream* r = nullptr;
      stm = OpenAccess(ctx, o->access, &r);
      reader = r;
    } else {
      stm = fz_open_memory(ctx, o->data, o->size);
    }
    pdf = pdf_open_document_with_stream(ctx, stm);
    if (pdf_needs_password(ctx, pdf)) {
      int ok = pdf_authenticate_password(ctx, pdf, password ? password : "");
      if (!ok && alt) ok = pdf_authenticate_password(ctx, pdf, alt);
      if (!ok) {
        code = FPDF_ERR_PASSWORD;
        fz_throw(ctx, FZ_ERROR_GENERIC, "password does not open the document");
      }
    }
    o->tree = PreparePageTree(ctx, pdf, MaxObjects());
    pdf_count_pages(ctx, pdf);
    o->unstable = !pdf_was_repaired(ctx, pdf) && !HeadersWhereTableSays(ctx, pdf, o);
    pdf_obj* root = pdf_dict_get(ctx, pdf_trailer(ctx, pdf), PDF_NAME(Root));
    o->features = 0;
    if (pdf_dict_getp(ctx, root, "AcroForm/XFA")) o->features |= 1;
    if (pdf_dict_get(ctx, root, PDF_NAME(Collection))) o->features |= 2;
  }
  fz_always(ctx) {
    if (reader && reader->failed) readFailed = 1;  // the drop may free the reader's state
    fz_drop_stream(ctx, stm);
  }
  fz_catch(ctx) {
    if (code == FPDF_ERR_SUCCESS) code = readFailed ? FPDF_ERR_FILE : FPDF_ERR_FORMAT;
    Log("load failed: %s", fz_caught_message(ctx));
    pdf_drop_document(ctx, pdf);
    pdf = nullptr;
  }
  o->err = code;
  o->pdf = pdf;
}

static void DropPdf(fz_context* ctx, pdf_document* pdf) {
  fz_try(ctx) { pdf_drop_document(ctx, pdf); }
  fz_catch(ctx) { Log("close: %s", fz_caught_message(ctx)); }
}

// A file MuPDF could not open, whose page tree lost pages to objects that
// do not parse, or whose objects are not where its table says, is read
// again object by object (SalvagePdf). The salvaged copy is kept when it
// opens with more pages, or as many when the first would be repaired later.
static void TrySalvage(fz_context* ctx, Opening* o, const char* password, const char* alt) {
  bool failed = !o->pdf && o->err == FPDF_ERR_FORMAT;
  bool lost = o->pdf && o->tree.damaged && (o->tree.missing || o->tree.pages == 0);
  if (!failed && !lost && !o->unstable) return;
  Opening s;
  const unsigned char* bytes = o->data;
  size_t size = o->size;
  unsigned char* whole = nullptr;
  if (!bytes && o->access) {
    bytes = whole = ReadAllThrough(o->access, &size);
    if (!whole) return;
  }
  int64_t outOfRange = 0;
  s.data = s.owned = SalvagePdf(bytes, size, MaxObjects(), &s.size, &outOfRange);
  CapFree(whole);
  if (!s.data) return;
  // The salvaged copy has no cross-reference table on purpose; what MuPDF
  // says while it indexes it is no news about the file.
  size_t mark = MessageCount();
  OpenOnce(ctx, &s, password, alt);
  ForgetMessagesAfter(mark);
  bool better = s.pdf && (!o->pdf || s.tree.pages > o->tree.pages || (o->unstable && s.tree.pages == o->tree.pages));
  if (!better) {
    if (!o->pdf && s.err == FPDF_ERR_PASSWORD) o->err = s.err;
    if (s.pdf) DropPdf(ctx, s.pdf);
    CapFree(s.owned);
    return;
  }
  if (o->pdf) DropPdf(ctx, o->pdf);
  CapFree(o->owned);
  char gone[96];
  LostPages(s.tree, gone, sizeof gone);
  Note("the file is damaged; its objects were read one by one and %d page%s found%s", s.tree.pages,
       s.tree.pages == 1 ? " was" : "s were", gone);
  if (outOfRange > 0)
    Note("objects numbered beyond what a file of %zu bytes holds (up to %lld) were left out", size,
         (long long)outOfRange);
  s.salvaged = true;
  *o = s;
}

// Opens a document over bytes that outlive it, or over a reader that does.
// Returns null and sets the last error on failure; on success the document
// owns o.owned (may be null).
static Doc* OpenSource(Opening o, const char* password) {
  if ((!o.data && !o.access) || o.size == 0) {
    CapFree(o.owned);
    SetLastError(FPDF_ERR_FORMAT);
    return nullptr;
  }
  fz_context* ctx = NewDocContext();
  if (!ctx) {
    CapFree(o.owned);
    SetLastError(FPDF_ERR_UNKNOWN);
    return nullptr;
  }
  char altBuf[1024];
  const char* alt = AltPassword(password, altBuf, sizeof altBuf) ? altBuf : nullptr;
  OpenOnce(ctx, &o, password, alt);
  TrySalvage(ctx, &o, password, alt);
  explicit_bzero(altBuf, sizeof altBuf);  // no copy of a password outlives the load
  Doc* d = o.pdf ? new (std::nothrow) Doc : nullptr;
  if (!d) {
    if (o.pdf) DropPdf(ctx, o.pdf);
    DropDocContext(ctx);
    CapFree(o.owned);
    SetLastError(o.pdf ? static_cast<unsigned long>(FPDF_ERR_UNKNOWN) : o.err);
    return nullptr;
  }
  d->ctx = ctx;
  d->pdf = o.pdf;
  d->data = o.owned;
  d->size = o.size;
  d->xrefBroken = o.salvaged || o.tree.noTree;
  d->repairSeen = pdf_was_repaired(ctx, o.pdf) != 0;  // the tree was prepared on the repaired file
  SetLastError(FPDF_ERR_SUCCESS);
  if (o.features & 1) ReportUnsupported(FPDF_UNSP_DOC_XFAFORM);
  if (o.features & 2) ReportUnsupported(FPDF_UNSP_DOC_PORTABLECOLLECTION);
  return d;
}

void MaybeFreeDoc(Doc* d) {
  if (!d || !d->closed || d->livePages > 0) return;
  fz_context* ctx = d->ctx;
  FreeDocExtras(d);
  DropPdf(ctx, d->pdf);
  DropDocContext(ctx);
  CapFree(d->data);
  delete d;
}

// Reads a whole file into engine memory (a mapped file truncated by another
// process would fault; a copy cannot).
static unsigned char* ReadWholeFile(const char* path, size_t* outSize, unsigned long* err) {
  *outSize = 0;
  FILE* f = path ? fopen(path, "rb") : nullptr;
  if (!f) { *err = FPDF_ERR_FILE; return nullptr; }
  unsigned char* buf = nullptr;
  size_t size = 0, cap = 0;
  for (;;) {
    if (size == cap) {
      size_t ncap = cap ? cap * 2 : size_t(1) << 20;
      unsigned char* nb = static_cast<unsigned char*>(CapReallocImp(nullptr, buf, ncap));
      if (!nb) { CapFree(buf); fclose(f); *err = FPDF_ERR_UNKNOWN; return nullptr; }
      buf = nb;
      cap = ncap;
    }
    size_t n = fread(buf + size, 1, cap - size, f);
    size += n;
    if (n == 0) break;
  }
  bool bad = ferror(f) != 0;
  fclose(f);
  if (bad) { CapFree(buf); *err = FPDF_ERR_FILE; return nullptr; }
  *outSize = size;
  return buf;
}

}  // namespace duda

using namespace duda;

// ---------------------------------------------------------------------------
// Library

DUDA_API void FPDF_InitLibrary() { BaseContext(); }

DUDA_API void FPDF_InitLibraryWithConfig(const FPDF_LIBRARY_CONFIG*) { BaseContext(); }

DUDA_API void FPDF_DestroyLibrary() {
  std::lock_guard<std::mutex> g(gBaseLock);
  if (gBase) fz_drop_context(gBase);
  gBase = nullptr;
}

DUDA_API unsigned long FPDF_GetLastError() { return tLastError; }

DUDA_API FPDF_BOOL FSDK_SetUnSpObjProcessHandler(UNSUPPORT_INFO* info) {
  if (!info || info->version != 1) return 0;
  gUnsupported.store(info);
  return 1;
}

// ---------------------------------------------------------------------------
// Loading

DUDA_API FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size, FPDF_BYTESTRING password) {
  Opening o;
  o.data = static_cast<const unsigned char*>(data);
  o.size = size;
  return reinterpret_cast<FPDF_DOCUMENT>(OpenSource(o, password));
}

DUDA_API FPDF_DOCUMENT FPDF_LoadMemDocument(const void* data, int size, FPDF_BYTESTRING password) {
  if (size <= 0) { SetLastError(FPDF_ERR_FORMAT); return nullptr; }
  return FPDF_LoadMemDocument64(data, size_t(size), password);
}

DUDA_API FPDF_DOCUMENT FPDF_LoadDocument(FPDF_STRING path, FPDF_BYTESTRING password) {
  size_t size = 0;
  unsigned long err = FPDF_ERR_SUCCESS;
  unsigned char* buf = ReadWholeFile(path, &size, &err);
  if (!buf) { SetLastError(err); return nullptr; }
  Opening o;
  o.data = o.owned = buf;
  o.size = size;
  return reinterpret_cast<FPDF_DOCUMENT>(OpenSource(o, password));
}

// The reader (and the structure that holds it) must stay valid until the
// document is closed: MuPDF asks it for the blocks it needs while pages are
// loaded and drawn, so a page of a large file reads that page's objects and
// not the whole file. A small file is read whole at once (one call is
// quicker than the many small ones a walk over its objects makes), and so is
// a damaged file that has to be salvaged.
DUDA_API FPDF_DOCUMENT FPDF_LoadCustomDocument(FPDF_FILEACCESS* access, FPDF_BYTESTRING password) {
  if (!access || !access->m_GetBlock || access->m_FileLen == 0) {
    SetLastError(FPDF_ERR_FILE);
    return nullptr;
  }
  constexpr size_t kReadWholeUpTo = size_t(4) << 20;
  Opening o;
  o.size = access->m_FileLen;
  if (o.size <= kReadWholeUpTo) {
    unsigned char* buf = ReadAllThrough(access, &o.size);
    if (!buf) {
      SetLastError(FPDF_ERR_FILE);
      return nullptr;
    }
    o.data = o.owned = buf;
  } else {
    o.access = access;
  }
  return reinterpret_cast<FPDF_DOCUMENT>(OpenSource(o, password));
}

DUDA_API void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  Doc* d = reinterpret_cast<Doc*>(document);
  if (!d || d->closed) return;
  d->closed = true;
  MaybeFreeDoc(d);
}

DUDA_API FPDF_BOOL FPDF_GetFileVersion(FPDF_DOCUMENT document, int* fileVersion) {
  Doc* d = reinterpret_cast<Doc*>(document);
  if (!d || !fileVersion || d->size == 0) return 0;  // a new document has no file
  volatile int v = 0;
  fz_try(d->ctx) { v = pdf_version(d->ctx, d->pdf); }
  fz_catch(d->ctx) { return 0; }
  *fileVersion = v;
  return 1;
}

DUDA_API FPDF_BOOL FPDF_DocumentHasValidCrossReferenceTable(FPDF_DOCUMENT document) {
  Doc* d = reinterpret_cast<Doc*>(document);
  if (!d) return 0;
  volatile int repaired = 1;
  fz_try(d->ctx) { repaired = pdf_was_repaired(d->ctx, d->pdf); }
  fz_catch(d->ctx) { return 0; }
  return repaired || d->xrefBroken ? 0 : 1;
}

DUDA_API unsigned long FPDF_GetDocPermissions(FPDF_DOCUMENT document) {
  Doc* d = reinterpret_cast<Doc*>(document);
  if (!d) return 0;
  volatile unsigned long p = 0xFFFFFFFFul;
  fz_try(d->ctx) {
    if (d->pdf->crypt) p = static_cast<uint32_t>(pdf_crypt_permissions(d->ctx, d->pdf->crypt));
  }
  fz_catch(d->ctx) { return 0; }
  return p;
}

DUDA_API int FPDF_GetSecurityHandlerRevision(FPDF_DOCUMENT document) {
  Doc* d = reinterpret_cast<Doc*>(document);
  if (!d || !d->pdf->crypt) return -1;
  volatile int r = -1;
  fz_try(d->ctx) { r = pdf_crypt_revision(d->ctx, d->pdf->crypt); }
  fz_catch(d->ctx) { return -1; }
  return r;
}

namespace duda {

// MuPDF repairs a file also later, when an object does not load where the
// cross-reference table says (a page or its contents): the repaired
// document is read again from the file, so its page tree is prepared again.
static void AfterLateRepair(Doc* d) {
  if (d->repairSeen || !pdf_was_repaired(d->ctx, d->pdf)) return;
  d->repairSeen = true;
  d->xrefBroken = true;
  PreparePageTree(d->ctx, d->pdf, MaxObjects());
}

}  // namespace duda

DUDA_API int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  Doc* d = reinterpret_cast<Doc*>(document);
  if (!d) return 0;
  volatile int n = 0;
  fz_try(d->ctx) {
    AfterLateRepair(d);
    n = pdf_count_pages(d->ctx, d->pdf);
  }
  fz_catch(d->ctx) { return 0; }
  return n < 0 ? 0 : n;
}

// ---------------------------------------------------------------------------
// Pages

namespace duda {

// Reads the page box and the transforms after a load or a rotation change.
static void ReadGeometry(Page* pg) {
  fz_context* ctx = pg->doc->ctx;
  fz_rect media;
  pdf_page_transform(ctx, pg->page, &media, &pg->ctm);
  pg->bounds = fz_transform_rect(media, pg->ctm);
  pg->inv = fz_invert_matrix(pg->ctm);
}

static Page* WrapPage(Doc* d, pdf_page* p) {
  Page* pg = new (std::nothrow) Page;
  if (!pg) {
    fz_drop_page(d->ctx, &p->super);
    return nullptr;
  }
  pg->doc = d;
  pg->page = p;
  volatile int features = 0;
  fz_try(d->ctx) {
    ReadGeometry(pg);
    for (pdf_annot* a = pdf_first_annot(d->ctx, p); a; a = pdf_next_annot(d->ctx, a)) {
      switch (pdf_annot_type(d->ctx, a)) {
        case PDF_ANNOT_3D: features = features | 1; break;
        case PDF_ANNOT_MOVIE: features = features | 2; break;
        case PDF_ANNOT_SOUND: features = features | 4; break;
        case PDF_ANNOT_SCREEN: features = features | 8; break;
        case PDF_ANNOT_FILE_ATTACHMENT: features = features | 16; break;
        default: break;
      }
    }
  }
  fz_catch(d->ctx) { Log("page geometry: %s", fz_caught_message(d->ctx)); }
  d->livePages++;
  if (features & 1) ReportUnsupported(FPDF_UNSP_ANNOT_3DANNOT);
  if (features & 2) ReportUnsupported(FPDF_UNSP_ANNOT_MOVIE);
  if (features & 4) ReportUnsupported(FPDF_UNSP_ANNOT_SOUND);
  if (features & 8) ReportUnsupported(FPDF_UNSP_ANNOT_SCREEN_MEDIA);
  if (features & 16) ReportUnsupported(FPDF_UNSP_ANNOT_ATTACHMENT);
  return pg;
}

Page* LoadPageObj(Doc* d, int index) {
  if (!d || d->closed || index < 0) { SetLastError(FPDF_ERR_PAGE); return nullptr; }
  pdf_page* volatile p = nullptr;
  fz_try(d->ctx) {
    AfterLateRepair(d);
    if (index >= pdf_count_pages(d->ctx, d->pdf)) fz_throw(d->ctx, FZ_ERROR_GENERIC, "page %d not in document", index);
    p = pdf_load_page(d->ctx, d->pdf, index);
    AfterLateRepair(d);
  }
  fz_catch(d->ctx) {
    Log("page %d: %s", index, fz_caught_message(d->ctx));
    SetLastError(FPDF_ERR_PAGE);
    return nullptr;
  }
  return WrapPage(d, p);
}

void ReloadGeometry(Page* pg) {
  fz_try(pg->doc->ctx) { ReadGeometry(pg); }
  fz_catch(pg->doc->ctx) { Log("page geometry: %s", fz_caught_message(pg->doc->ctx)); }
}

}  // namespace duda

DUDA_API FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT document, int index) {
  return reinterpret_cast<FPDF_PAGE>(LoadPageObj(reinterpret_cast<Doc*>(document), index));
}

DUDA_API void FPDF_ClosePage(FPDF_PAGE page) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg) return;
  Doc* d = pg->doc;
  fz_try(d->ctx) { fz_drop_page(d->ctx, &pg->page->super); }
  fz_catch(d->ctx) { Log("close page: %s", fz_caught_message(d->ctx)); }
  delete pg;
  d->livePages--;
  MaybeFreeDoc(d);
}

static float BoxW(const fz_rect& r) { return r.x1 - r.x0; }
static float BoxH(const fz_rect& r) { return r.y1 - r.y0; }

DUDA_API float FPDF_GetPageWidthF(FPDF_PAGE page) {
  Page* pg = reinterpret_cast<Page*>(page);
  return pg ? BoxW(pg->bounds) : 0.0f;
}
DUDA_API double FPDF_GetPageWidth(FPDF_PAGE page) { return FPDF_GetPageWidthF(page); }
DUDA_API float FPDF_GetPageHeightF(FPDF_PAGE page) {
  Page* pg = reinterpret_cast<Page*>(page);
  return pg ? BoxH(pg->bounds) : 0.0f;
}
DUDA_API double FPDF_GetPageHeight(FPDF_PAGE page) { return FPDF_GetPageHeightF(page); }

// The crop box in PDF user space.
DUDA_API FPDF_BOOL FPDF_GetPageBoundingBox(FPDF_PAGE page, FS_RECTF* rect) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg || !rect) return 0;
  fz_rect r = fz_transform_rect(pg->bounds, pg->inv);
  rect->left = r.x0;
  rect->right = r.x1;
  rect->bottom = r.y0;
  rect->top = r.y1;
  return 1;
}

DUDA_API FPDF_BOOL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT document, int index, FS_SIZEF* size) {
  Doc* d = reinterpret_cast<Doc*>(document);
  if (!size) return 0;
  Page* pg = LoadPageObj(d, index);
  if (!pg) return 0;
  size->width = BoxW(pg->bounds);
  size->height = BoxH(pg->bounds);
  FPDF_ClosePage(reinterpret_cast<FPDF_PAGE>(pg));
  return 1;
}

DUDA_API int FPDF_GetPageSizeByIndex(FPDF_DOCUMENT document, int index, double* width, double* height) {
  FS_SIZEF s;
  if (!width || !height || !FPDF_GetPageSizeByIndexF(document, index, &s)) return 0;
  *width = s.width;
  *height = s.height;
  return 1;
}

DUDA_API int FPDFPage_GetRotation(FPDF_PAGE page) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg) return -1;
  volatile int r = 0;
  fz_try(pg->doc->ctx) {
    r = pdf_to_int(pg->doc->ctx, pdf_dict_get_inheritable(pg->doc->ctx, pg->page->obj, PDF_NAME(Rotate)));
  }
  fz_catch(pg->doc->ctx) { return 0; }
  int q = ((r % 360) + 360) % 360;
  return q / 90;
}

DUDA_API FPDF_BOOL FPDFPage_HasTransparency(FPDF_PAGE page) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg) return 0;
  volatile int t = 0;
  fz_try(pg->doc->ctx) { t = pg->page->transparency; }
  fz_catch(pg->doc->ctx) { return 0; }
  return t ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Coordinates

namespace duda {

fz_matrix FitMatrix(const fz_rect& b, int startX, int startY, int sizeX, int sizeY, int rotate) {
  fz_matrix m = fz_translate(-b.x0, -b.y0);
  m = fz_concat(m, fz_rotate(float((rotate & 3) * 90)));
  fz_rect r = fz_transform_rect(fz_make_rect(0, 0, b.x1 - b.x0, b.y1 - b.y0), fz_rotate(float((rotate & 3) * 90)));
  m = fz_concat(m, fz_translate(-r.x0, -r.y0));
  float w = r.x1 - r.x0, h = r.y1 - r.y0;
  float sx = w > 0 ? float(sizeX) / w : 0, sy = h > 0 ? float(sizeY) / h : 0;
  m = fz_concat(m, fz_scale(sx, sy));
  return fz_concat(m, fz_translate(float(startX), float(startY)));
}

}  // namespace duda

DUDA_API FPDF_BOOL FPDF_DeviceToPage(FPDF_PAGE page, int startX, int startY, int sizeX, int sizeY,
                                     int rotate, int deviceX, int deviceY, double* pageX, double* pageY) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg || !pageX || !pageY || sizeX <= 0 || sizeY <= 0) return 0;
  fz_matrix fit = FitMatrix(pg->bounds, startX, startY, sizeX, sizeY, rotate);
  fz_matrix toUser = fz_concat(fz_invert_matrix(fit), pg->inv);
  fz_point p = fz_transform_point(fz_make_point(float(deviceX), float(deviceY)), toUser);
  *pageX = p.x;
  *pageY = p.y;
  return 1;
}

DUDA_API FPDF_BOOL FPDF_PageToDevice(FPDF_PAGE page, int startX, int startY, int sizeX, int sizeY,
                                     int rotate, double pageX, double pageY, int* deviceX, int* deviceY) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg || !deviceX || !deviceY) return 0;
  fz_matrix fit = FitMatrix(pg->bounds, startX, startY, sizeX, sizeY, rotate);
  fz_point p = fz_transform_point(fz_make_point(float(pageX), float(pageY)), fz_concat(pg->ctm, fit));
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || std::fabs(p.x) > 2e9f || std::fabs(p.y) > 2e9f) return 0;
  *deviceX = int(std::lround(p.x));
  *deviceY = int(std::lround(p.y));
  return 1;
}

// ---------------------------------------------------------------------------
// Bitmaps

static int BytesPerPixel(int format) {
  switch (format) {
    case FPDFBitmap_Gray: return 1;
    case FPDFBitmap_BGR: return 3;
    case FPDFBitmap_BGRx:
    case FPDFBitmap_BGRA: return 4;
    default: return 0;
  }
}

DUDA_API FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* firstScan, int stride) {
  int bpp = BytesPerPixel(format);
  if (width <= 0 || height <= 0 || bpp == 0 || width > INT32_MAX / bpp) return nullptr;
  int minStride = width * bpp;
  if (!firstScan) {
    stride = (minStride + 3) & ~3;
    if (stride < minStride) return nullptr;
  } else if (stride == 0) {
    stride = minStride;
  }
  if (stride < minStride) return nullptr;
  Bitmap* bm = new (std::nothrow) Bitmap;
  if (!bm) return nullptr;
  bm->w = width;
  bm->h = height;
  bm->stride = stride;
  bm->format = format;
  if (firstScan) {
    bm->buf = static_cast<unsigned char*>(firstScan);
  } else {
    size_t bytes = size_t(stride) * size_t(height);
    bm->buf = static_cast<unsigned char*>(CapAlloc(bytes));
    if (!bm->buf) { delete bm; return nullptr; }
    memset(bm->buf, 0, bytes);
    bm->owns = true;
  }
  return reinterpret_cast<FPDF_BITMAP>(bm);
}

DUDA_API FPDF_BITMAP FPDFBitmap_Create(int width, int height, int alpha) {
  return FPDFBitmap_CreateEx(width, height, alpha ? FPDFBitmap_BGRA : FPDFBitmap_BGRx, nullptr, 0);
}

DUDA_API void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  if (!bm) return;
  if (bm->owns) CapFree(bm->buf);
  delete bm;
}

DUDA_API int FPDFBitmap_GetFormat(FPDF_BITMAP bitmap) {
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  return bm ? bm->format : FPDFBitmap_Unknown;
}
DUDA_API void* FPDFBitmap_GetBuffer(FPDF_BITMAP bitmap) {
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  return bm ? bm->buf : nullptr;
}
DUDA_API int FPDFBitmap_GetWidth(FPDF_BITMAP bitmap) {
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  return bm ? bm->w : 0;
}
DUDA_API int FPDFBitmap_GetHeight(FPDF_BITMAP bitmap) {
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  return bm ? bm->h : 0;
}
DUDA_API int FPDFBitmap_GetStride(FPDF_BITMAP bitmap) {
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  return bm ? bm->stride : 0;
}

// Fills a rectangle (clipped to the bitmap) with a 0xAARRGGBB colour, stored
// as is in the 32-bit formats (not premultiplied), as luminance in grey.
DUDA_API FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP bitmap, int left, int top, int width, int height,
                                       FPDF_DWORD color) {
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  if (!bm || width <= 0 || height <= 0) return 0;
  int64_t x0 = left, y0 = top, x1 = int64_t(left) + width, y1 = int64_t(top) + height;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > bm->w) x1 = bm->w;
  if (y1 > bm->h) y1 = bm->h;
  if (x0 >= x1 || y0 >= y1) return 1;
  unsigned a = (color >> 24) & 0xFF, r = (color >> 16) & 0xFF, g = (color >> 8) & 0xFF, b = color & 0xFF;
  const int bpp = BytesPerPixel(bm->format);
  unsigned char px[4] = {static_cast<unsigned char>(b), static_cast<unsigned char>(g), static_cast<unsigned char>(r),
                         static_cast<unsigned char>(bm->format == FPDFBitmap_BGRx ? 0xFF : a)};
  if (bm->format == FPDFBitmap_Gray) px[0] = static_cast<unsigned char>((r * 77 + g * 151 + b * 28) >> 8);
  // The first row pixel by pixel, the others copied from it.
  const size_t rowBytes = size_t(x1 - x0) * size_t(bpp);
  unsigned char* first = bm->buf + size_t(y0) * size_t(bm->stride) + size_t(x0) * size_t(bpp);
  for (size_t i = 0; i < rowBytes; i += size_t(bpp)) memcpy(first + i, px, size_t(bpp));
  for (int64_t y = y0 + 1; y < y1; ++y)
    memcpy(bm->buf + size_t(y) * size_t(bm->stride) + size_t(x0) * size_t(bpp), first, rowBytes);
  return 1;
}

// ---------------------------------------------------------------------------
// Rendering

namespace duda {

// Opaque pixels stay as they are; a page drawn on an opaque ground is all
// such, so they are passed over four at a time.
static void Premultiply(Bitmap* bm, const fz_irect& c, bool undo) {
  auto one = [undo](unsigned char* p) {
    const unsigned a = p[3];
    if (a == 255) return;
    for (int k = 0; k < 3; ++k) {
      if (!undo) p[k] = static_cast<unsigned char>((p[k] * a + 127) / 255);
      else p[k] = a ? static_cast<unsigned char>(std::min(255u, (p[k] * 255u + a / 2) / a)) : 0;
    }
  };
  constexpr uint64_t kAlphas = 0xFF000000FF000000ull;
  for (int y = c.y0; y < c.y1; ++y) {
    unsigned char* p = bm->buf + size_t(y) * size_t(bm->stride) + size_t(c.x0) * 4;
    int x = c.x0;
    for (; x + 4 <= c.x1; x += 4, p += 16) {
      uint64_t lo, hi;
      std::memcpy(&lo, p, 8);
      std::memcpy(&hi, p + 8, 8);
      if ((lo & hi & kAlphas) == kAlphas) continue;
      for (int k = 0; k < 4; ++k) one(p + 4 * k);
    }
    for (; x < c.x1; ++x, p += 4) one(p);
  }
}

// Exchanges the first and third byte of each pixel of a 3-byte bitmap in c.
static void SwapRedBlue(Bitmap* bm, const fz_irect& c) {
  for (int y = c.y0; y < c.y1; ++y) {
    unsigned char* p = bm->buf + size_t(y) * size_t(bm->stride) + size_t(c.x0) * 3;
    for (int x = c.x0; x < c.x1; ++x, p += 3) std::swap(p[0], p[2]);
  }
}

static void SetOpaque(Bitmap* bm, const fz_irect& c) {
  for (int y = c.y0; y < c.y1; ++y) {
    unsigned char* p = bm->buf + size_t(y) * size_t(bm->stride) + size_t(c.x0) * 4;
    for (int x = c.x0; x < c.x1; ++x, p += 4) p[3] = 0xFF;
  }
}

static void ToGrey(Bitmap* bm, const fz_irect& c) {
  int bpp = bm->format == FPDFBitmap_BGR ? 3 : 4;
  if (bm->format == FPDFBitmap_Gray) return;
  for (int y = c.y0; y < c.y1; ++y) {
    unsigned char* p = bm->buf + size_t(y) * size_t(bm->stride) + size_t(c.x0) * size_t(bpp);
    for (int x = c.x0; x < c.x1; ++x, p += bpp) {
      unsigned char g = static_cast<unsigned char>((p[2] * 77 + p[1] * 151 + p[0] * 28) >> 8);
      p[0] = p[1] = p[2] = g;
    }
  }
}

// Widget type as the interface numbers it (FPDF_FORMFIELD_*).
int FieldTypeOf(fz_context* ctx, pdf_annot* w) {
  switch (pdf_widget_type(ctx, w)) {
    case PDF_WIDGET_TYPE_BUTTON: return FPDF_FORMFIELD_PUSHBUTTON;
    case PDF_WIDGET_TYPE_CHECKBOX: return FPDF_FORMFIELD_CHECKBOX;
    case PDF_WIDGET_TYPE_RADIOBUTTON: return FPDF_FORMFIELD_RADIOBUTTON;
    case PDF_WIDGET_TYPE_COMBOBOX: return FPDF_FORMFIELD_COMBOBOX;
    case PDF_WIDGET_TYPE_LISTBOX: return FPDF_FORMFIELD_LISTBOX;
    case PDF_WIDGET_TYPE_TEXT: return FPDF_FORMFIELD_TEXTFIELD;
    case PDF_WIDGET_TYPE_SIGNATURE: return FPDF_FORMFIELD_SIGNATURE;
    default: return FPDF_FORMFIELD_UNKNOWN;
  }
}

// Fills the areas of the page's widgets with the highlight colour of their
// type (0xAARRGGBB, alpha 0: none), blended over what is there.
static void FillHighlights(fz_context* ctx, Page* pg, fz_pixmap* pix, fz_matrix fit, fz_irect clip,
                           const unsigned int* argbByType) {
  fz_matrix m = fz_concat(pg->ctm, fit);
  fz_device* volatile dev = nullptr;
  fz_path* volatile path = nullptr;
  fz_try(ctx) {
    dev = fz_new_draw_device_with_bbox(ctx, fz_identity, pix, &clip);
    for (int type = 1; type < 8; ++type) {
      unsigned int argb = argbByType[type];
      if (!(argb >> 24)) continue;
      path = fz_new_path(ctx);
      bool any = false;
      for (pdf_annot* w = pdf_first_widget(ctx, pg->page); w; w = pdf_next_widget(ctx, w)) {
        if (FieldTypeOf(ctx, w) != type) continue;
        fz_rect r = fz_transform_rect(pdf_dict_get_rect(ctx, pdf_annot_obj(ctx, w), PDF_NAME(Rect)), m);
        fz_rectto(ctx, path, r.x0, r.y0, r.x1, r.y1);
        any = true;
      }
      float rgb[3] = {((argb >> 16) & 0xFF) / 255.0f, ((argb >> 8) & 0xFF) / 255.0f, (argb & 0xFF) / 255.0f};
      if (any)
        fz_fill_path(ctx, dev, path, 0, fz_identity, fz_device_rgb(ctx), rgb, ((argb >> 24) & 0xFF) / 255.0f,
                     fz_default_color_params);
      fz_drop_path(ctx, path);
      path = nullptr;
    }
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_path(ctx, path);
    fz_drop_device(ctx, dev);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

bool RenderParts(Page* pg, Bitmap* bm, fz_matrix fit, int flags, int parts, const unsigned int* highlightByType) {
  if (!pg || !bm || !bm->buf) return false;
  fz_rect area = fz_transform_rect(pg->bounds, fit);
  fz_irect clip = fz_round_rect(area);
  clip = fz_intersect_irect(clip, fz_make_irect(0, 0, bm->w, bm->h));
  if (fz_is_empty_irect(clip)) return true;
  fz_context* ctx = pg->doc->ctx;
  bool rgba = bm->format >= FPDFBitmap_BGRx;
  if (bm->format == FPDFBitmap_BGRA) Premultiply(bm, clip, false);
  if (bm->format == FPDFBitmap_BGRx) SetOpaque(bm, clip);
  // A 3-byte page is drawn in red, green, blue order and turned back after:
  // photos (RGB) are then painted as decoded, where a blue-first target
  // took a converted copy of each decoded image (a 12-megapixel photo at
  // 150 dpi: 9 MB and a pass over it) before painting.
  const bool drawRgb = bm->format == FPDFBitmap_BGR && !(flags & FPDF_REVERSE_BYTE_ORDER);
  if (drawRgb) SwapRedBlue(bm, clip);
  const char* usage = (flags & FPDF_PRINTING) ? "Print" : "View";
  int aa = (flags & (FPDF_RENDER_NO_SMOOTHTEXT | FPDF_RENDER_NO_SMOOTHPATH)) ? 0 : 8;
  fz_pixmap* volatile pix = nullptr;
  fz_device* volatile dev = nullptr;
  volatile bool ok = true;
  fz_cookie cookie = {};
  ClearContentRefusal();
  fz_try(ctx) {
    fz_set_text_aa_level(ctx, (flags & FPDF_RENDER_NO_SMOOTHTEXT) ? 0 : 8);
    fz_set_graphics_aa_level(ctx, (flags & FPDF_RENDER_NO_SMOOTHPATH) ? 0 : aa ? 8 : 0);
    fz_colorspace* cs = nullptr;
    int alpha = 0;
    if (bm->format == FPDFBitmap_Gray) cs = fz_device_gray(ctx);
    else if ((flags & FPDF_REVERSE_BYTE_ORDER) || drawRgb) cs = fz_device_rgb(ctx);
    else cs = fz_device_bgr(ctx);
    if (rgba) alpha = 1;
    pix = fz_new_pixmap_with_data(ctx, cs, bm->w, bm->h, nullptr, alpha, bm->stride, bm->buf);
    if (highlightByType) FillHighlights(ctx, pg, pix, fit, clip, highlightByType);
    dev = NewCmykDevice(ctx, fz_new_draw_device_with_bbox(ctx, fz_identity, pix, &clip), pix, clip);
    if (parts & 1) pdf_run_page_contents_with_usage(ctx, pg->page, dev, fit, usage, &cookie);
    if (parts & 2) pdf_run_page_annots_with_usage(ctx, pg->page, dev, fit, usage, &cookie);
    if (parts & 4) pdf_run_page_widgets_with_usage(ctx, pg->page, dev, fit, usage, &cookie);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    fz_drop_pixmap(ctx, pix);
    fz_set_aa_level(ctx, 8);
  }
  fz_catch(ctx) {
    Log("render: %s", fz_caught_message(ctx));
    ok = false;
  }
  if (!ContentRefusal().empty()) ok = false;
  if (drawRgb) SwapRedBlue(bm, clip);
  if (bm->format == FPDFBitmap_BGRA) Premultiply(bm, clip, true);
  if (flags & FPDF_GRAYSCALE) ToGrey(bm, clip);
  return ok;
}

}  // namespace duda

// Without a form environment the widgets are drawn with the annotations;
// with one, FPDF_FFLDraw draws them (so they are not drawn twice).
DUDA_API void FPDF_RenderPageBitmap(FPDF_BITMAP bitmap, FPDF_PAGE page, int startX, int startY, int sizeX,
                                    int sizeY, int rotate, int flags) {
  Page* pg = reinterpret_cast<Page*>(page);
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  if (!pg || !bm || sizeX <= 0 || sizeY <= 0) return;
  int parts = 1;
  if (flags & FPDF_ANNOT) parts |= pg->doc->form ? 2 : 6;
  RenderParts(pg, bm, FitMatrix(pg->bounds, startX, startY, sizeX, sizeY, rotate), flags, parts, nullptr);
}

DUDA_API void FPDF_RenderPageBitmapWithMatrix(FPDF_BITMAP bitmap, FPDF_PAGE page, const FS_MATRIX* matrix,
                                              const FS_RECTF* clipping, int flags) {
  Page* pg = reinterpret_cast<Page*>(page);
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  if (!pg || !bm) return;
  // The matrix maps the page's display space (origin at its top left) to the
  // bitmap; the clip is in bitmap pixels.
  fz_matrix fit = fz_translate(-pg->bounds.x0, -pg->bounds.y0);
  if (matrix) fit = fz_concat(fit, fz_make_matrix(matrix->a, matrix->b, matrix->c, matrix->d, matrix->e, matrix->f));
  Bitmap view = *bm;
  view.owns = false;
  if (clipping) {
    // Render into a sub-view so the clip holds.
    int x0 = std::max(0, int(std::floor(clipping->left))), y0 = std::max(0, int(std::floor(clipping->top)));
    int x1 = std::min(bm->w, int(std::ceil(clipping->right))), y1 = std::min(bm->h, int(std::ceil(clipping->bottom)));
    if (x0 >= x1 || y0 >= y1) return;
    view.buf = bm->buf + size_t(y0) * size_t(bm->stride) + size_t(x0) * size_t(BytesPerPixel(bm->format));
    view.w = x1 - x0;
    view.h = y1 - y0;
    fit = fz_concat(fit, fz_translate(float(-x0), float(-y0)));
  }
  int parts = 1;
  if (flags & FPDF_ANNOT) parts |= pg->doc->form ? 2 : 6;
  RenderParts(pg, &view, fit, flags, parts, nullptr);
}

// Device-context rendering belongs to another platform: nothing is drawn.
DUDA_API void FPDF_RenderPage(FPDF_HDC, FPDF_PAGE, int, int, int, int, int, int) {}
