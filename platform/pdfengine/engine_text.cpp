// Text pages, search and web links. A text page is extracted once into the
// engine's own character table (PDF user space, like the interface reports);
// searches and links work on that table and hold no MuPDF objects.
#include "engine.h"

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <new>

using namespace duda;

namespace duda {

// Extracts a page's characters. Lines are joined by a generated CR LF, as
// the interface's text model has it; characters beyond the BMP take two
// entries (a surrogate pair) so indices match UTF-16 text.
static fz_stext_page* Extract(Page* pg) {
  fz_context* ctx = pg->doc->ctx;
  // MuPDF's fz_try is built on setjmp, so a local set inside it must be volatile to keep its value
  // once the block is left.
  fz_stext_page* volatile st = nullptr;
  fz_try(ctx) {
    fz_stext_options opts = {};
    // Leaves out characters that lie wholly outside the page's media box.
    opts.flags = FZ_STEXT_MEDIABOX_CLIP;
    st = fz_new_stext_page_from_page(ctx, &pg->page->super, &opts);
  }
  fz_catch(ctx) {
    Log("text: %s", fz_caught_message(ctx));
    // Returning is fine from fz_catch but not from inside fz_try, which would leave MuPDF's
    // exception stack unbalanced; hence the success return comes after both blocks.
    return nullptr;
  }
  return st;
}

// Walks blocks, lines and characters in MuPDF's order and appends them to the table; that order
// fixes the index used by the rest of the interface. It runs outside fz_try and may throw when a
// vector or string grows, so the caller must catch and still drop the structured text.
static void Fill(Page* pg, fz_stext_page* st, TextPage* tp) {
  fz_context* ctx = pg->doc->ctx;
  bool first = true;
  for (fz_stext_block* b = st->first_block; b; b = b->next) {
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      // An empty line must not emit a break, or two breaks would stand in a row.
      if (!l->first_char) continue;
      // The break goes before each line but the first, so the table neither starts nor ends with
      // one. Lines "ab" and "cd" give six entries: a, b, CR, LF, c, d.
      if (!first) {
        TextChar cr;
        cr.uc = '\r';
        cr.generated = true;
        TextChar lf = cr;
        lf.uc = '\n';
        tp->chars.push_back(cr);
        tp->chars.push_back(lf);
      }
      first = false;
      float angle = std::atan2(l->dir.y, l->dir.x);
      // atan2 returns -pi to pi; negatives move up a full turn so that angles are never below
      // zero. A direction of (0, -1) gives -pi/2 and is stored as 3*pi/2, about 4.71.
      if (angle < 0) angle += float(2 * M_PI);
      for (fz_stext_char* c = l->first_char; c; c = c->next) {
        TextChar t;
        // The quad may be rotated; its bounding rectangle is taken first and then mapped through
        // pg->inv. fz_transform_rect returns ordered corners, so y0 is the lower edge and can be
        // stored as bottom.
        fz_rect box = fz_transform_rect(fz_rect_from_quad(c->quad), pg->inv);
        t.left = box.x0;
        t.right = box.x1;
        t.bottom = box.y0;
        t.top = box.y1;
        fz_point o = fz_transform_point(c->origin, pg->inv);
        t.ox = o.x;
        t.oy = o.y;
        t.size = c->size;
        t.color = c->color;
        t.angle = angle;
        t.m = {l->dir.x, -l->dir.y, l->dir.y, l->dir.x, float(o.x), float(o.y)};
        if (c->font) {
          t.font = fz_font_name(ctx, c->font);
          t.weight = fz_font_is_bold(ctx, c->font) ? 700 : 400;
          // The flags are or-ed together: a bold, italic serif font gives 2 | 64 | 0x40000 =
          // 0x40042.
          t.fontFlags = (fz_font_is_monospaced(ctx, c->font) ? 1 : 0) | (fz_font_is_serif(ctx, c->font) ? 2 : 0) |
                        (fz_font_is_italic(ctx, c->font) ? 64 : 0) | (fz_font_is_bold(ctx, c->font) ? 0x40000 : 0);
        }
        uint32_t u = c->c < 0 ? 0xFFFD : uint32_t(c->c);
        // Splits a code point beyond the BMP into two entries that share box, origin and font.
        // U+1F600 leaves 0xF600 after the subtraction, which gives 0xD800 + 0x3D = 0xD83D and
        // 0xDC00 + 0x200 = 0xDE00.
        if (u >= 0x10000) {
          t.uc = 0xD800 + ((u - 0x10000) >> 10);
          tp->chars.push_back(t);
          t.uc = 0xDC00 + ((u - 0x10000) & 0x3FF);
        } else {
          t.uc = u;
        }
        tp->chars.push_back(t);
      }
    }
  }
}

static TextPage* AsText(FPDF_TEXTPAGE h) { return reinterpret_cast<TextPage*>(h); }

// The common gate for the per-character getters: a null handle and an index out of range both come
// back as null. The pointer goes into the table's vector, so it is good only while the text page
// is open.
static const TextChar* CharAt(FPDF_TEXTPAGE h, int index) {
  TextPage* tp = AsText(h);
  if (!tp || index < 0 || size_t(index) >= tp->chars.size()) return nullptr;
  return &tp->chars[size_t(index)];
}

}  // namespace duda

DUDA_API FPDF_TEXTPAGE FPDFText_LoadPage(FPDF_PAGE page) {
  Page* pg = reinterpret_cast<Page*>(page);
  if (!pg) return nullptr;
  fz_stext_page* st = Extract(pg);
  if (!st) return nullptr;
  TextPage* tp = new (std::nothrow) TextPage;
  if (tp) {
    // A C++ exception must not cross the C interface. Catching it here also lets control reach the
    // drop below, so the structured text is released on success and on failure alike.
    try {
      Fill(pg, st, tp);
    } catch (...) {
      delete tp;
      tp = nullptr;
    }
  }
  fz_drop_stext_page(pg->doc->ctx, st);
  return reinterpret_cast<FPDF_TEXTPAGE>(tp);
}

// Searches keep a plain pointer to the text page, so close them, or at least stop using them,
// before this call. A null handle does nothing.
DUDA_API void FPDFText_ClosePage(FPDF_TEXTPAGE textPage) { delete AsText(textPage); }

// Counts UTF-16 units, with the generated CR and LF included, so it is also the upper bound for
// each character index.
DUDA_API int FPDFText_CountChars(FPDF_TEXTPAGE textPage) {
  TextPage* tp = AsText(textPage);
  return tp ? int(tp->chars.size()) : -1;
}

// Returns one UTF-16 unit; for a character beyond the BMP the caller has to combine this index
// with the next. 0 means a bad handle or index.
DUDA_API unsigned int FPDFText_GetUnicode(FPDF_TEXTPAGE textPage, int index) {
  const TextChar* c = CharAt(textPage, index);
  return c ? c->uc : 0;
}

DUDA_API double FPDFText_GetFontSize(FPDF_TEXTPAGE textPage, int index) {
  const TextChar* c = CharAt(textPage, index);
  return c ? c->size : 0;
}

// Returns the bytes needed with the terminator, so "Arial" gives 6. The name is copied whole or
// not at all, so a caller can ask for the size first with a null buffer. The flags are written
// even when the name does not fit.
DUDA_API unsigned long FPDFText_GetFontInfo(FPDF_TEXTPAGE textPage, int index, void* buffer, unsigned long buflen,
                                            int* flags) {
  const TextChar* c = CharAt(textPage, index);
  if (!c || c->generated) return 0;
  unsigned long need = static_cast<unsigned long>(c->font.size() + 1);
  if (buffer && buflen >= need) memcpy(buffer, c->font.c_str(), need);
  if (flags) *flags = c->fontFlags;
  return need;
}

DUDA_API int FPDFText_GetFontWeight(FPDF_TEXTPAGE textPage, int index) {
  const TextChar* c = CharAt(textPage, index);
  return c && !c->generated ? c->weight : -1;
}

// Each extracted character reports mode 0; the table keeps no render mode.
DUDA_API int FPDFText_GetTextRenderMode(FPDF_TEXTPAGE textPage, int index) {
  const TextChar* c = CharAt(textPage, index);
  return c && !c->generated ? 0 : -1;
}

// Unpacks the stored colour as 0xRRGGBB: 0xFF8000 gives 255, 128, 0. Alpha is reported as opaque.
// None of the outputs is written unless all four pointers are given.
static FPDF_BOOL CharColor(FPDF_TEXTPAGE textPage, int index, unsigned int* R, unsigned int* G, unsigned int* B,
                           unsigned int* A) {
  const TextChar* c = CharAt(textPage, index);
  if (!c || c->generated || !R || !G || !B || !A) return 0;
  *R = (unsigned(c->color) >> 16) & 0xFF;
  *G = (unsigned(c->color) >> 8) & 0xFF;
  *B = unsigned(c->color) & 0xFF;
  *A = 255;
  return 1;
}

DUDA_API FPDF_BOOL FPDFText_GetFillColor(FPDF_TEXTPAGE textPage, int index, unsigned int* R, unsigned int* G,
                                         unsigned int* B, unsigned int* A) {
  return CharColor(textPage, index, R, G, B, A);
}

// The table holds one colour per character, so stroke and fill report the same value.
DUDA_API FPDF_BOOL FPDFText_GetStrokeColor(FPDF_TEXTPAGE textPage, int index, unsigned int* R, unsigned int* G,
                                           unsigned int* B, unsigned int* A) {
  return CharColor(textPage, index, R, G, B, A);
}

// Radians from 0 up to a full turn. Because stored angles are not negative, -1 can serve as the
// failure value.
DUDA_API float FPDFText_GetCharAngle(FPDF_TEXTPAGE textPage, int index) {
  const TextChar* c = CharAt(textPage, index);
  return c ? c->angle : -1.0f;
}

DUDA_API FPDF_BOOL FPDFText_GetCharBox(FPDF_TEXTPAGE textPage, int index, double* left, double* right,
                                       double* bottom, double* top) {
  const TextChar* c = CharAt(textPage, index);
  if (!c || !left || !right || !bottom || !top) return 0;
  *left = c->left;
  *right = c->right;
  *bottom = c->bottom;
  *top = c->top;
  return 1;
}

// Gives the same box as FPDFText_GetCharBox, narrowed to float; no looser box is computed.
DUDA_API FPDF_BOOL FPDFText_GetLooseCharBox(FPDF_TEXTPAGE textPage, int index, FS_RECTF* rect) {
  const TextChar* c = CharAt(textPage, index);
  if (!c || !rect) return 0;
  *rect = {float(c->left), float(c->top), float(c->right), float(c->bottom)};
  return 1;
}

DUDA_API FPDF_BOOL FPDFText_GetMatrix(FPDF_TEXTPAGE textPage, int index, FS_MATRIX* matrix) {
  const TextChar* c = CharAt(textPage, index);
  if (!c || !matrix) return 0;
  *matrix = c->m;
  return 1;
}

DUDA_API FPDF_BOOL FPDFText_GetCharOrigin(FPDF_TEXTPAGE textPage, int index, double* x, double* y) {
  const TextChar* c = CharAt(textPage, index);
  if (!c || !x || !y) return 0;
  *x = c->ox;
  *y = c->oy;
  return 1;
}

// The character whose box holds the point; else the nearest whose box,
// grown by the tolerances, holds it; -1 when none; -3 on a bad handle.
DUDA_API int FPDFText_GetCharIndexAtPos(FPDF_TEXTPAGE textPage, double x, double y, double xTol, double yTol) {
  TextPage* tp = AsText(textPage);
  if (!tp) return -3;
  int best = -1;
  double bestDist = 0;
  for (size_t i = 0; i < tp->chars.size(); ++i) {
    const TextChar& c = tp->chars[i];
    if (c.generated) continue;
    // A direct hit ends the scan at once, even if an earlier character was already noted as near.
    // Where boxes overlap, the lowest index wins.
    if (x >= c.left && x <= c.right && y >= c.bottom && y <= c.top) return int(i);
    if (x >= c.left - xTol && x <= c.right + xTol && y >= c.bottom - yTol && y <= c.top + yTol) {
      // Each distance is zero while the point lies within the box on that axis. For a box 10..20
      // by 0..10 and the point (23, 14), dx = 3 and dy = 4, so dist = 25. Squares are enough for
      // comparing, and the strict test below keeps the earlier of two equals.
      double dx = std::max({c.left - x, 0.0, x - c.right}), dy = std::max({c.bottom - y, 0.0, y - c.top});
      double dist = dx * dx + dy * dy;
      if (best < 0 || dist < bestDist) {
        best = int(i);
        bestDist = dist;
      }
    }
  }
  return best;
}

// Writes Count characters from Start and a terminator; the buffer holds
// Count + 1 units. Returns the units written, terminator included.
DUDA_API int FPDFText_GetText(FPDF_TEXTPAGE textPage, int start, int count, unsigned short* result) {
  TextPage* tp = AsText(textPage);
  if (!tp || !result || start < 0 || count < 0) return 0;
  int total = int(tp->chars.size());
  if (start > total) return 0;
  // With 10 characters, start 8 and count 5, n is 2 and the return value 3. A start equal to the
  // total is allowed and yields just the terminator, returning 1.
  int n = std::min(count, total - start);
  for (int i = 0; i < n; ++i) result[i] = static_cast<unsigned short>(tp->chars[size_t(start + i)].uc);
  result[n] = 0;
  return n + 1;
}

// Builds one rectangle per text line touched by the range and keeps the list in the text page,
// where FPDFText_GetRect reads it. Call this first; a later call for another range replaces the
// list.
DUDA_API int FPDFText_CountRects(FPDF_TEXTPAGE textPage, int start, int count) {
  TextPage* tp = AsText(textPage);
  if (!tp || start < 0) return -1;
  int total = int(tp->chars.size());
  if (start >= total) return 0;
  // The sum is done in 64 bits because callers may pass a huge count to mean "the rest", which
  // would overflow an int. A negative count also runs to the end.
  int end = count < 0 ? total : int(std::min<int64_t>(int64_t(start) + count, total));
  tp->rects.clear();
  bool open = false;
  for (int i = start; i < end; ++i) {
    const TextChar& c = tp->chars[size_t(i)];
    if (c.generated) {
      // Only the LF closes the rectangle; the CR before it is skipped, so a break ends a line
      // once.
      if (c.uc == '\n') open = false;
      continue;
    }
    if (!open) {
      tp->rects.push_back({float(c.left), float(c.top), float(c.right), float(c.bottom)});
      open = true;
      continue;
    }
    FS_RECTF& r = tp->rects.back();
    r.left = std::min(r.left, float(c.left));
    r.right = std::max(r.right, float(c.right));
    // PDF user space grows upwards, so the top is the maximum and the bottom the minimum.
    r.top = std::max(r.top, float(c.top));
    r.bottom = std::min(r.bottom, float(c.bottom));
  }
  return int(tp->rects.size());
}

// Reads the list left by the last FPDFText_CountRects on this text page; the index counts within
// that list, not characters.
DUDA_API FPDF_BOOL FPDFText_GetRect(FPDF_TEXTPAGE textPage, int index, double* left, double* top, double* right,
                                    double* bottom) {
  TextPage* tp = AsText(textPage);
  if (!tp || index < 0 || size_t(index) >= tp->rects.size() || !left || !top || !right || !bottom) return 0;
  const FS_RECTF& r = tp->rects[size_t(index)];
  *left = r.left;
  *top = r.top;
  *right = r.right;
  *bottom = r.bottom;
  return 1;
}

// Characters whose centres lie in the rectangle, with the generated line
// breaks between two of them.
DUDA_API int FPDFText_GetBoundedText(FPDF_TEXTPAGE textPage, double left, double top, double right, double bottom,
                                     unsigned short* buffer, int buflen) {
  TextPage* tp = AsText(textPage);
  if (!tp) return 0;
  std::u16string text;
  try {
    int lastIn = -1;
    for (size_t i = 0; i < tp->chars.size(); ++i) {
      const TextChar& c = tp->chars[i];
      if (c.generated) continue;
      // Testing the centre puts a character cut by the edge in or out as a whole. The min and max
      // accept corners given in either order.
      double cx = (c.left + c.right) / 2, cy = (c.bottom + c.top) / 2;
      if (cx < std::min(left, right) || cx > std::max(left, right) || cy < std::min(top, bottom) ||
          cy > std::max(top, bottom))
        continue;
      // Breaks are added only once a later character is also inside, so the text has none at its
      // start or end. If a whole line between two hits lies outside, the breaks on both sides of
      // it are kept.
      if (lastIn >= 0)
        for (size_t k = size_t(lastIn) + 1; k < i; ++k)
          if (tp->chars[k].generated) text.push_back(char16_t(tp->chars[k].uc));
      text.push_back(char16_t(c.uc));
      lastIn = int(i);
    }
  } catch (...) {
    return 0;
  }
  int len = int(text.size());
  if (!buffer || buflen <= 0) return len;
  int n = std::min(len, buflen);
  for (int i = 0; i < n; ++i) buffer[i] = text[size_t(i)];
  // The terminator is added only if there is room. For 5 characters, a buffer of 6 returns 6 with
  // the terminator, a buffer of 5 returns 5 without it, and no buffer returns 5.
  if (buflen > len) {
    buffer[len] = 0;
    return len + 1;
  }
  return n;
}

// The table already contains the generated breaks and surrogate halves, so text and character
// indices are the same and only the range is checked.
DUDA_API int FPDFText_GetCharIndexFromTextIndex(FPDF_TEXTPAGE textPage, int textIndex) {
  TextPage* tp = AsText(textPage);
  if (!tp || textIndex < 0 || size_t(textIndex) >= tp->chars.size()) return -1;
  return textIndex;
}

DUDA_API int FPDFText_GetTextIndexFromCharIndex(FPDF_TEXTPAGE textPage, int charIndex) {
  return FPDFText_GetCharIndexFromTextIndex(textPage, charIndex);
}

// ---------------------------------------------------------------------------
// Search

namespace duda {

// Folds one UTF-16 unit at a time by the C locale's rules, so what counts as equal beyond ASCII
// depends on that locale.
static uint32_t Fold(uint32_t c) { return uint32_t(std::towlower(wint_t(c))); }
static bool IsWordChar(uint32_t c) { return std::iswalnum(wint_t(c)) || c == '_'; }

// Tests the search text against the table at exactly i. Generated breaks take part as ordinary
// characters, so a phrase typed with a space does not match where the line breaks there.
static bool MatchAt(const Search* s, int i) {
  const auto& ch = s->tp->chars;
  int n = int(s->what.size());
  if (i < 0 || size_t(i) + size_t(n) > ch.size()) return false;
  bool mc = s->flags & FPDF_MATCHCASE;
  for (int k = 0; k < n; ++k) {
    uint32_t a = ch[size_t(i + k)].uc, b = s->what[size_t(k)];
    if (mc ? a != b : Fold(a) != Fold(b)) return false;
  }
  // Both neighbours must be absent or not word characters. In "concat cat", "cat" fails at 3
  // because of the n before it and passes at 7. CR and LF are not word characters, so line ends
  // count as word edges.
  if (s->flags & FPDF_MATCHWHOLEWORD) {
    if (i > 0 && IsWordChar(ch[size_t(i - 1)].uc)) return false;
    if (size_t(i + n) < ch.size() && IsWordChar(ch[size_t(i + n)].uc)) return false;
  }
  return true;
}

}  // namespace duda

// The search borrows the text page and does not own it, so the page must outlive the search. An
// empty search text still gives a handle, but neither direction will find anything with it.
DUDA_API FPDF_SCHHANDLE FPDFText_FindStart(FPDF_TEXTPAGE textPage, FPDF_WIDESTRING findwhat, unsigned long flags,
                                           int start) {
  TextPage* tp = AsText(textPage);
  if (!tp || !findwhat) return nullptr;
  Search* s = new (std::nothrow) Search;
  if (!s) return nullptr;
  try {
    for (size_t i = 0; findwhat[i]; ++i) s->what.push_back(char16_t(findwhat[i]));
  } catch (...) {
    delete s;
    return nullptr;
  }
  s->tp = tp;
  s->flags = flags;
  int total = int(tp->chars.size());
  // Forward searches begin at Start, backward ones before it; -1 is the end.
  s->pos = start < 0 || start > total ? total : start;
  // FPDFText_FindPrev works from resIndex, so setting it to the start makes a first backward
  // search begin just before that position.
  s->resIndex = s->pos;
  s->resCount = 0;
  return reinterpret_cast<FPDF_SCHHANDLE>(s);
}

// The search's result is the match at i; the next search goes on after it.
static FPDF_BOOL FoundAt(Search* s, int i) {
  s->resIndex = i;
  s->resCount = int(s->what.size());
  // Skipping the whole match keeps forward results from overlapping: "aa" in "aaaa" is found at 0
  // and then at 2.
  s->pos = i + s->resCount;
  return 1;
}

// Scans from pos to the end without wrapping round. On failure the state is left alone, so the
// last result can still be read.
DUDA_API FPDF_BOOL FPDFText_FindNext(FPDF_SCHHANDLE handle) {
  Search* s = reinterpret_cast<Search*>(handle);
  if (!s || s->what.empty()) return 0;
  int total = int(s->tp->chars.size());
  for (int i = s->pos; i < total; ++i)
    if (MatchAt(s, i)) return FoundAt(s, i);
  return 0;
}

DUDA_API FPDF_BOOL FPDFText_FindPrev(FPDF_SCHHANDLE handle) {
  Search* s = reinterpret_cast<Search*>(handle);
  if (!s || s->what.empty()) return 0;
  // Starts one place before the last result: after a match at 7, the first place tried is 6. A hit
  // also moves pos, so a following forward search continues behind the match found here.
  for (int i = s->resIndex - 1; i >= 0; --i)
    if (MatchAt(s, i)) return FoundAt(s, i);
  return 0;
}

// 0 is returned both for "no result yet" and for a match at the first character;
// FPDFText_GetSchCount tells them apart.
DUDA_API int FPDFText_GetSchResultIndex(FPDF_SCHHANDLE handle) {
  Search* s = reinterpret_cast<Search*>(handle);
  return s && s->resCount > 0 ? s->resIndex : 0;
}

DUDA_API int FPDFText_GetSchCount(FPDF_SCHHANDLE handle) {
  Search* s = reinterpret_cast<Search*>(handle);
  return s ? s->resCount : 0;
}

DUDA_API void FPDFText_FindClose(FPDF_SCHHANDLE handle) { delete reinterpret_cast<Search*>(handle); }

// ---------------------------------------------------------------------------
// Web links: addresses written in the page's text (http://, https://, www.
// and e-mail addresses), each with the rectangles of its characters.

namespace duda {

// Only the text is folded, so the literal has to be in lower case.
static bool StartsWithCI(const std::vector<TextChar>& ch, size_t i, const char* lit) {
  for (size_t k = 0; lit[k]; ++k)
    if (i + k >= ch.size() || Fold(ch[i + k].uc) != uint32_t(lit[k])) return false;
  return true;
}

// Decides where an address stops: blanks, control characters and the listed delimiters end it,
// while non-ASCII units, surrogate halves among them, are accepted.
static bool UrlChar(uint32_t c) {
  return c > 0x20 && c != 0x7F && c != '<' && c != '>' && c != '"' && c != '{' && c != '}' && c != '|' &&
         c != '\\' && c != '^' && c != '`' && c < 0xFFFE;
}

static void TrimTail(const std::vector<TextChar>& ch, size_t start, size_t& end) {
  while (end > start) {
    uint32_t c = ch[end - 1].uc;
    if (c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == '\'' || c == ')') {
      if (c == ')') {
        int open = 0;
        // Counted afresh on each pass because end has moved; below zero means more closing than
        // opening brackets remain.
        for (size_t k = start; k < end; ++k) open += ch[k].uc == '(' ? 1 : ch[k].uc == ')' ? -1 : 0;
        if (open >= 0) break;
      }
      --end;
    } else {
      break;
    }
  }
}

// Stores the address for the range a to b, end excluded. The prefix goes into the URL only; start
// and count keep describing the characters on the page. The rectangles grow as in
// FPDFText_CountRects.
static void AddLink(LinkPage* lp, const std::vector<TextChar>& ch, size_t a, size_t b, const char* prefix) {
  WebLink l;
  for (const char* p = prefix; *p; ++p) l.url.push_back(char16_t(*p));
  for (size_t k = a; k < b; ++k) l.url.push_back(char16_t(ch[k].uc));
  l.start = int(a);
  l.count = int(b - a);
  bool open = false;
  for (size_t k = a; k < b; ++k) {
    const TextChar& c = ch[k];
    if (c.generated) { open = false; continue; }
    if (!open) {
      l.rects.push_back({float(c.left), float(c.top), float(c.right), float(c.bottom)});
      open = true;
      continue;
    }
    FS_RECTF& r = l.rects.back();
    r.left = std::min(r.left, float(c.left));
    r.right = std::max(r.right, float(c.right));
    r.top = std::max(r.top, float(c.top));
    r.bottom = std::min(r.bottom, float(c.bottom));
  }
  lp->links.push_back(std::move(l));
}

// Makes one pass over the table, so links are stored in text order. After a link the scan resumes
// at its end, otherwise it moves on by one character.
static void FindLinks(const std::vector<TextChar>& ch, LinkPage* lp) {
  size_t i = 0;
  while (i < ch.size()) {
    bool boundary = i == 0 || !UrlChar(ch[i - 1].uc) || ch[i - 1].generated;
    if (boundary && (StartsWithCI(ch, i, "http://") || StartsWithCI(ch, i, "https://") || StartsWithCI(ch, i, "www."))) {
      size_t e = i;
      while (e < ch.size() && !ch[e].generated && UrlChar(ch[e].uc)) ++e;
      TrimTail(ch, i, e);
      bool www = StartsWithCI(ch, i, "www.");
      if (e > i + (www ? 5 : 8)) {
        AddLink(lp, ch, i, e, www ? "http://" : "");
        i = e;
        continue;
      }
    }
    if (ch[i].uc == '@' && !ch[i].generated) {
      // An e-mail address is found from its @ sign, growing left over the local part and right
      // over the domain.
      size_t a = i;
      auto local = [](uint32_t c) { return std::iswalnum(wint_t(c)) || c == '.' || c == '_' || c == '-' || c == '+'; };
      while (a > 0 && !ch[a - 1].generated && local(ch[a - 1].uc)) --a;
      size_t e = i + 1;
      bool dot = false;
      while (e < ch.size() && !ch[e].generated && (std::iswalnum(wint_t(ch[e].uc)) || ch[e].uc == '.' || ch[e].uc == '-')) {
        dot |= ch[e].uc == '.';
        ++e;
      }
      while (e > i + 1 && ch[e - 1].uc == '.') --e;
      while (a < i && ch[a].uc == '.') ++a;
      bool alreadyCovered = !lp->links.empty() && size_t(lp->links.back().start + lp->links.back().count) > a;
      if (a < i && e > i + 3 && dot && !alreadyCovered) {
        AddLink(lp, ch, a, e, "mailto:");
        i = e;
        continue;
      }
    }
    ++i;
  }
}

}  // namespace duda

// Links are collected once, here; the FPDFLink getters read only the returned object, which the
// caller frees with FPDFLink_CloseWebLinks. A page without addresses gives an empty list, not
// null.
DUDA_API FPDF_PAGELINK FPDFLink_LoadWebLinks(FPDF_TEXTPAGE textPage) {
  TextPage* tp = AsText(textPage);
  if (!tp) return nullptr;
  LinkPage* lp = new (std::nothrow) LinkPage;
  if (!lp) return nullptr;
  try {
    FindLinks(tp->chars, lp);
  } catch (...) {
    delete lp;
    return nullptr;
  }
  return reinterpret_cast<FPDF_PAGELINK>(lp);
}

namespace duda {
static const WebLink* LinkAt(FPDF_PAGELINK h, int index) {
  LinkPage* lp = reinterpret_cast<LinkPage*>(h);
  if (!lp || index < 0 || size_t(index) >= lp->links.size()) return nullptr;
  return &lp->links[size_t(index)];
}
}  // namespace duda

DUDA_API int FPDFLink_CountWebLinks(FPDF_PAGELINK linkPage) {
  LinkPage* lp = reinterpret_cast<LinkPage*>(linkPage);
  return lp ? int(lp->links.size()) : 0;
}

// Characters of the address with its terminator; without a buffer (or one
// too small) the needed count, else the count written.
DUDA_API int FPDFLink_GetURL(FPDF_PAGELINK linkPage, int index, unsigned short* buffer, int buflen) {
  const WebLink* l = LinkAt(linkPage, index);
  if (!l) {
    // Leaves an empty string behind, so a caller who ignores the return value does not read old
    // buffer contents.
    if (buffer && buflen > 0) buffer[0] = 0;
    return 0;
  }
  int need = int(l->url.size()) + 1;
  if (!buffer || buflen <= 0) return need;
  // One unit is held back for the terminator, so the buffer always ends in one.
  int n = std::min(need - 1, buflen - 1);
  for (int i = 0; i < n; ++i) buffer[i] = l->url[size_t(i)];
  buffer[n] = 0;
  return n + 1;
}

DUDA_API int FPDFLink_CountRects(FPDF_PAGELINK linkPage, int index) {
  const WebLink* l = LinkAt(linkPage, index);
  return l ? int(l->rects.size()) : 0;
}

DUDA_API FPDF_BOOL FPDFLink_GetRect(FPDF_PAGELINK linkPage, int index, int rectIndex, double* left, double* top,
                                    double* right, double* bottom) {
  const WebLink* l = LinkAt(linkPage, index);
  if (!l || rectIndex < 0 || size_t(rectIndex) >= l->rects.size() || !left || !top || !right || !bottom) return 0;
  const FS_RECTF& r = l->rects[size_t(rectIndex)];
  *left = r.left;
  *top = r.top;
  *right = r.right;
  *bottom = r.bottom;
  return 1;
}

DUDA_API FPDF_BOOL FPDFLink_GetTextRange(FPDF_PAGELINK linkPage, int index, int* start, int* count) {
  const WebLink* l = LinkAt(linkPage, index);
  if (!l || !start || !count) return 0;
  *start = l->start;
  *count = l->count;
  return 1;
}

DUDA_API void FPDFLink_CloseWebLinks(FPDF_PAGELINK linkPage) { delete reinterpret_cast<LinkPage*>(linkPage); }
