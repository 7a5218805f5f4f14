// The form-fill environment: field focus, mouse and key input, text editing
// with undo, choice selection, highlight and drawing of the widgets.
// Document JavaScript is never run: the document and page actions are
// accepted and do nothing.
#include "engine.h"

#include <algorithm>
#include <new>

using namespace duda;

namespace duda {

// State shared by the form calls of one document. A press or Tab puts a widget in focus through
// SetFocus, which loads the field's value into text. Key and character events then change text,
// caret and anchor, and Insert or Step writes each change straight to the document through
// StoreText, so losing focus has nothing left to save. DropFocus resets the whole editing state,
// so undo history never passes from one field to the next.
struct Form {
  // Borrowed, not owned. DetachForm sets it to null, after which AsForm refuses the handle.
  Doc* doc = nullptr;
  // The caller's struct is kept by pointer, not copied, so it must stay alive as long as the form
  // does. Each callback in it may be null and is tested before use.
  FPDF_FORMFILLINFO* info = nullptr;
  // Slots 1 to 7 are used. A request for type 0 is spread over them when the colour is set, and
  // slot 0 stays unwritten.
  unsigned int highlightRgb[8] = {};  // by field type; 0 = all types
  // Kept apart from the colour itself, because 0 is a valid colour (black) and can't also mean
  // unset.
  bool colourSet[8] = {};
  unsigned char alpha = 0;
  bool highlightOn = false;
  // The focused widget (its object, held) and its text while editing.
  pdf_obj* focus = nullptr;
  // Meaningful only while focus is set. DropFocus puts it back to 0.
  int focusType = 0;
  std::u16string text;
  // Offsets into text in UTF-16 units, from 0 to its size. The caret is the end that moves and the
  // anchor the end that stays. When they are equal nothing is selected, and either may be the
  // larger, so users take the min and max.
  int caret = 0, anchor = 0;
  // Whole copies of text, newest at the back. A new edit clears redo, and Step moves entries
  // between the two.
  std::vector<std::u16string> undo, redo;
};

// Virtual key codes of the key events.
enum { kBack = 0x08, kTab = 0x09, kReturn = 0x0D, kEnd = 0x23, kHome = 0x24, kLeft = 0x25, kUp = 0x26,
       kRight = 0x27, kDown = 0x28, kDelete = 0x2E };
enum { kShift = 0x01, kControl = 0x02 };
// Cursor shapes for FFI_SetCursor.
enum { kCursorArrow = 0, kCursorIBeam = 3, kCursorHand = 5 };

// Turns a handle into a Form, or null when the handle is null, the form has been detached or its
// document is closed. Callers can use f->doc without a further test.
static Form* AsForm(FPDF_FORMHANDLE h) {
  Form* f = reinterpret_cast<Form*>(h);
  return f && f->doc && !f->doc->closed ? f : nullptr;
}
static Page* AsPage(FPDF_PAGE p) { return reinterpret_cast<Page*>(p); }

// The topmost visible widget under a point in PDF user space.
static pdf_annot* WidgetAt(Page* pg, double x, double y, int* zorder) {
  fz_context* ctx = pg->doc->ctx;
  // fz_try is built on setjmp, so locals that are changed inside the block and read after it are
  // volatile here and in the functions below.
  pdf_annot* volatile hit = nullptr;
  volatile int z = -1;
  fz_try(ctx) {
    // The point is moved into the page space in which pdf_bound_widget gives its rectangles.
    fz_point p = fz_transform_point(fz_make_point(float(x), float(y)), pg->ctm);
    int i = 0;
    for (pdf_annot* w = pdf_first_widget(ctx, pg->page); w; w = pdf_next_widget(ctx, w), ++i) {
      // Hidden widgets can't be hit but still advance i, so the z-order counts them.
      if (pdf_annot_flags(ctx, w) & PDF_ANNOT_IS_HIDDEN) continue;
      fz_rect r = pdf_bound_widget(ctx, w);
      if (fz_is_point_inside_rect(p, r)) {
        // The loop doesn't stop at the first hit. Later widgets lie on top, so the last match
        // wins: if widgets 2 and 5 both cover the point, the result is 5.
        hit = w;
        z = i;
      }
    }
  }
  fz_catch(ctx) { return nullptr; }
  if (zorder) *zorder = z;
  return hit;
}

// The focused widget on this page (null when focus is elsewhere).
static pdf_annot* FocusedOn(Form* f, Page* pg) {
  // The focus is held as a PDF object and looked up again on each call, because a pdf_annot
  // belongs to its loaded page. A null result also tells callers that the focus is on another
  // page.
  if (!f->focus || !pg) return nullptr;
  fz_context* ctx = pg->doc->ctx;
  pdf_annot* volatile hit = nullptr;
  fz_try(ctx) {
    for (pdf_annot* w = pdf_first_widget(ctx, pg->page); w; w = pdf_next_widget(ctx, w))
      if (pdf_objcmp(ctx, pdf_annot_obj(ctx, w), f->focus) == 0) hit = w;
  }
  fz_catch(ctx) { return nullptr; }
  return hit;
}

// The widget after (before, when Back) W on its page, wrapping round.
static pdf_annot* NeighbourWidget(Page* pg, pdf_annot* w, bool back) {
  fz_context* ctx = pg->doc->ctx;
  pdf_annot* volatile found = nullptr;
  fz_try(ctx) {
    pdf_annot* first = pdf_first_widget(ctx, pg->page);
    pdf_annot* prev = nullptr;
    pdf_annot* last = nullptr;
    for (pdf_annot* a = first; a; a = pdf_next_widget(ctx, a)) {
      // At this point last still holds the widget before a, since it is updated one line further
      // down. For the first widget it is null.
      if (a == w) prev = last;
      last = a;
    }
    // Going back from the first widget leaves prev null, so the last one of the page is taken.
    // With widgets A, B, C, back from A gives C, and forward from C gives A. A lone widget is its
    // own neighbour.
    if (back) found = prev ? prev : last;
    else found = pdf_next_widget(ctx, w) ? pdf_next_widget(ctx, w) : first;
  }
  fz_catch(ctx) { return nullptr; }
  return found;
}

// Zero means no limit. It is also the answer for fields that aren't text fields and when the
// lookup fails.
static int MaxLen(Form* f, Page* pg, pdf_annot* w) {
  if (f->focusType != FPDF_FORMFIELD_TEXTFIELD) return 0;
  volatile int n = 0;
  fz_try(pg->doc->ctx) { n = pdf_text_widget_max_len(pg->doc->ctx, w); }
  fz_catch(pg->doc->ctx) { return 0; }
  return n;
}

// The widget's rectangle taken back to PDF user space, where y grows upwards, so y1 is the top
// edge. On failure it is the empty rectangle.
static fz_rect UserRect(Page* pg, pdf_annot* w) {
  fz_rect r = fz_empty_rect;
  fz_try(pg->doc->ctx) { r = fz_transform_rect(pdf_bound_widget(pg->doc->ctx, w), pg->inv); }
  fz_catch(pg->doc->ctx) { return fz_empty_rect; }
  return r;
}

static void Invalidate(Form* f, Page* pg, pdf_annot* w) {
  if (!f->info || !f->info->FFI_Invalidate || !pg) return;
  fz_rect r = UserRect(pg, w);
  // The order is left, top, right, bottom, hence y1 before y0.
  f->info->FFI_Invalidate(f->info, reinterpret_cast<FPDF_PAGE>(pg), r.x0, r.y1, r.x1, r.y0);
}

static void Changed(Form* f) {
  if (f->info && f->info->FFI_OnChange) f->info->FFI_OnChange(f->info);
}

static void TellFocus(Form* f, bool focused) {
  if (!f->info || !f->info->FFI_SetTextFieldFocus) return;
  // The copy gets a terminating zero, while the length passed on leaves that zero out. The buffer
  // lives only for the duration of the call.
  std::u16string t = f->text;
  t.push_back(0);
  f->info->FFI_SetTextFieldFocus(f->info, reinterpret_cast<FPDF_WIDESTRING>(t.data()),
                                 static_cast<FPDF_DWORD>(f->text.size()), focused ? 1 : 0);
}

// Stores the edited text as the field's value and renews its appearance.
static bool StoreText(Form* f, Page* pg, pdf_annot* w) {
  std::string utf8 = Utf16ToUtf8(reinterpret_cast<const unsigned short*>(f->text.c_str()));
  fz_context* ctx = pg->doc->ctx;
  const char* v = utf8.c_str();
  fz_try(ctx) {
    if (f->focusType == FPDF_FORMFIELD_COMBOBOX) pdf_set_choice_field_value(ctx, w, v);
    else pdf_set_text_field_value(ctx, w, v);
    // The appearance is rebuilt before the host hears of the change, so a redraw made from
    // Invalidate already shows the new value.
    pdf_update_page(ctx, pg->page);
  }
  fz_catch(ctx) {
    Log("form value: %s", fz_caught_message(ctx));
    return false;
  }
  Changed(f);
  Invalidate(f, pg, w);
  return true;
}

// Needs f->doc to be set when there is a focus, because the object is dropped through its context.
// Without a focus it does nothing, so it may be called twice.
static void DropFocus(Form* f) {
  if (!f->focus) return;
  // Worked out first, since focusType is reset below.
  bool text = f->focusType == FPDF_FORMFIELD_TEXTFIELD || f->focusType == FPDF_FORMFIELD_COMBOBOX;
  pdf_drop_obj(f->doc->ctx, f->focus);
  // Cleared before the callback, so a host that calls back into the form from there finds no
  // focus. The text is cleared only after it, because TellFocus still sends it.
  f->focus = nullptr;
  if (text) TellFocus(f, false);
  f->text.clear();
  f->caret = f->anchor = 0;
  f->undo.clear();
  f->redo.clear();
  f->focusType = 0;
}

static bool ReadOnly(fz_context* ctx, pdf_annot* w) {
  // Starts as read-only, and a failed lookup also counts as read-only, so an error never opens a
  // field to editing.
  volatile int ro = 1;
  fz_try(ctx) { ro = pdf_widget_is_readonly(ctx, w); }
  fz_catch(ctx) { return true; }
  return ro != 0;
}

// The field's value (fz_free it) and type; null on failure.
static char* FieldValue(fz_context* ctx, pdf_annot* w, int* type) {
  char* volatile value = nullptr;
  fz_try(ctx) {
    *type = FieldTypeOf(ctx, w);
    // Copied, because the string from pdf_field_value belongs to the document and may go when the
    // field changes.
    value = fz_strdup(ctx, pdf_field_value(ctx, pdf_annot_obj(ctx, w)));
  }
  fz_catch(ctx) { return nullptr; }
  return value;
}

static void SetFocus(Form* f, Page* pg, pdf_annot* w) {
  fz_context* ctx = pg->doc->ctx;
  // A second click on the focused widget keeps its text, caret and undo history.
  if (f->focus && FocusedOn(f, pg) == w) return;
  DropFocus(f);
  int type = 0;
  char* value = FieldValue(ctx, w, &type);
  // The old focus is already gone here, so a failed read leaves the form with no focus at all.
  if (!value) return;
  // A reference of our own, released in DropFocus or DetachForm.
  f->focus = pdf_keep_obj(ctx, pdf_annot_obj(ctx, w));
  f->focusType = type;
  f->text = Utf8ToUtf16(value);
  fz_free(ctx, value);
  // The caret starts behind the last character with nothing selected.
  f->caret = f->anchor = int(f->text.size());
  if (type == FPDF_FORMFIELD_TEXTFIELD || type == FPDF_FORMFIELD_COMBOBOX) TellFocus(f, true);
}

// True when the focus is on this page, isn't read-only and is a text field or combo box. W is set
// even when the answer is false, and is null only if the page has no focused widget.
static bool Editable(Form* f, Page* pg, pdf_annot** w) {
  *w = FocusedOn(f, pg);
  if (!*w || ReadOnly(pg->doc->ctx, *w)) return false;
  return f->focusType == FPDF_FORMFIELD_TEXTFIELD || f->focusType == FPDF_FORMFIELD_COMBOBOX;
}

// Replaces the selection with Ins (max length respected).
static bool Insert(Form* f, Page* pg, pdf_annot* w, const std::u16string& ins) {
  // With text "hello", caret 4 and anchor 1, a is 1 and b is 4. Inserting "X" gives "hXo" with the
  // caret at 2. An empty Ins just deletes the selection.
  int a = std::min(f->caret, f->anchor), b = std::max(f->caret, f->anchor);
  std::u16string next = f->text.substr(0, size_t(a)) + ins + f->text.substr(size_t(b));
  int maxLen = MaxLen(f, pg, w);
  // Only growth beyond the limit is refused. A field with limit 5 that already holds 7 characters
  // can still be cut to 6. A refused insert leaves the text and both stacks untouched.
  if (maxLen > 0 && int(next.size()) > maxLen && next.size() > f->text.size()) return false;
  f->undo.push_back(f->text);
  f->redo.clear();
  f->text = next;
  f->caret = f->anchor = a + int(ins.size());
  return StoreText(f, pg, w);
}

// Reads the option texts, and the chosen values as well when Selected is given. The strings are
// copied, so the result outlives later changes to the field. On failure the list is empty and
// Selected isn't touched.
static std::vector<std::string> ChoiceOptions(fz_context* ctx, pdf_annot* w, std::vector<std::string>* selected) {
  std::vector<std::string> out;
  const char** opts = nullptr;
  volatile int n = 0, ns = 0;
  const char** volatile sel = nullptr;
  // The catch block frees opts and sel, so both must keep their current values across the jump.
  // fz_var does for opts what volatile does for sel.
  fz_var(opts);
  fz_try(ctx) {
    // Called with a null array it only returns the count, which sizes the array for the second
    // call.
    n = pdf_choice_widget_options(ctx, w, 0, nullptr);
    // Counts outside this range leave opts null, and the caller then sees no options.
    if (n > 0 && n < 100000) {
      opts = static_cast<const char**>(fz_malloc(ctx, sizeof(char*) * size_t(n)));
      pdf_choice_widget_options(ctx, w, 0, opts);
    }
    if (selected) {
      ns = pdf_choice_widget_value(ctx, w, nullptr);
      if (ns > 0 && ns < 100000) {
        sel = static_cast<const char**>(fz_malloc(ctx, sizeof(char*) * size_t(ns)));
        pdf_choice_widget_value(ctx, w, sel);
      }
    }
  }
  fz_catch(ctx) {
    fz_free(ctx, opts);
    fz_free(ctx, sel);
    return out;
  }
  for (int i = 0; opts && i < n; ++i) out.push_back(opts[i] ? opts[i] : "");
  for (int i = 0; sel && i < ns; ++i) selected->push_back(sel[i] ? sel[i] : "");
  // Only the pointer arrays are ours. The strings they point to belong to the document.
  fz_free(ctx, opts);
  fz_free(ctx, sel);
  return out;
}

static bool ApplyChoice(fz_context* ctx, Page* pg, pdf_annot* w, int n, const char** arr) {
  fz_try(ctx) {
    pdf_choice_widget_set_value(ctx, w, n, arr);
    pdf_update_page(ctx, pg->page);
  }
  fz_catch(ctx) { return false; }
  return true;
}

// Replaces the field's whole selection with Values. An empty list clears it.
static bool SetChoice(Form* f, Page* pg, pdf_annot* w, const std::vector<std::string>& values) {
  fz_context* ctx = pg->doc->ctx;
  std::vector<const char*> v;
  // The pointers borrow from Values, which outlives the call.
  for (const auto& s : values) v.push_back(s.c_str());
  if (!ApplyChoice(ctx, pg, w, int(v.size()), v.data())) return false;
  // A combo box also has editable text, so the working copy must follow the choice, or the next
  // key would edit the old value.
  if (f->focusType == FPDF_FORMFIELD_COMBOBOX && !values.empty()) {
    f->text = Utf8ToUtf16(values[0].c_str());
    f->caret = f->anchor = int(f->text.size());
  }
  Changed(f);
  Invalidate(f, pg, w);
  return true;
}

// Shared by the mouse release and the space key for check boxes and radio buttons. Read-only
// fields are refused here, so those callers needn't test for it.
static bool Toggle(Form* f, Page* pg, pdf_annot* w) {
  fz_context* ctx = pg->doc->ctx;
  if (ReadOnly(ctx, w)) return false;
  fz_try(ctx) {
    pdf_toggle_widget(ctx, w);
    pdf_update_page(ctx, pg->page);
  }
  fz_catch(ctx) { return false; }
  Changed(f);
  Invalidate(f, pg, w);
  return true;
}

// Cuts the form off from its document without calling the host. The Form itself isn't freed and
// its handle becomes inert, so FPDFDOC_ExitFormFillEnvironment must still be called to delete it.
void DetachForm(Form* f) {
  if (!f->doc) return;
  if (f->focus) pdf_drop_obj(f->doc->ctx, f->focus);
  f->focus = nullptr;
  f->doc = nullptr;
}

// Runs an entry point's body and turns any C++ exception, such as a failed allocation, into 0,
// since none may cross the C interface. The lambdas cast their results to FPDF_BOOL because all
// returns of a lambda must have the same type.
template <typename Fn>
static FPDF_BOOL Guard(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return 0;
  }
}

}  // namespace duda

DUDA_API FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* info) {
  Doc* d = reinterpret_cast<Doc*>(document);
  // Only versions 1 and 2 of the callback struct are accepted.
  if (!d || d->closed || !info || info->version < 1 || info->version > 2) return nullptr;
  Form* f = new (std::nothrow) Form;
  if (!f) return nullptr;
  f->doc = d;
  f->info = info;
  d->form = f;
  return reinterpret_cast<FPDF_FORMHANDLE>(f);
}

DUDA_API void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE h) {
  Form* f = reinterpret_cast<Form*>(h);
  if (!f) return;
  // Saved first, because DetachForm sets f->doc to null and the document's link back to the form
  // must still be cleared.
  Doc* d = f->doc;
  try {
    // While the document is open the host is told of the lost focus. Otherwise DetachForm releases
    // the object silently.
    if (d && !d->closed) DropFocus(f);
  } catch (...) {
  }
  DetachForm(f);
  if (d && d->form == f) d->form = nullptr;
  delete f;
}

// Scripts and actions are not run.
DUDA_API void FORM_OnAfterLoadPage(FPDF_PAGE, FPDF_FORMHANDLE) {}
DUDA_API void FORM_OnBeforeClosePage(FPDF_PAGE page, FPDF_FORMHANDLE h) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  // A focus on some other page is left alone.
  if (f && pg && FocusedOn(f, pg)) {
    try { DropFocus(f); } catch (...) {}
  }
}
DUDA_API void FORM_DoDocumentJSAction(FPDF_FORMHANDLE) {}
DUDA_API void FORM_DoDocumentOpenAction(FPDF_FORMHANDLE) {}
DUDA_API void FORM_DoDocumentAAction(FPDF_FORMHANDLE, int) {}
DUDA_API void FORM_DoPageAAction(FPDF_PAGE, FPDF_FORMHANDLE, int) {}

DUDA_API FPDF_BOOL FORM_OnMouseMove(FPDF_FORMHANDLE h, FPDF_PAGE page, int, double x, double y) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return 0;
  pdf_annot* w = WidgetAt(pg, x, y, nullptr);
  if (f->info && f->info->FFI_SetCursor) {
    int type = 0;
    if (w) {
      // If the type can't be read it stays 0, and the hand cursor is shown.
      fz_try(pg->doc->ctx) { type = FieldTypeOf(pg->doc->ctx, w); }
      fz_catch(pg->doc->ctx) { type = 0; }
    }
    f->info->FFI_SetCursor(f->info, !w ? kCursorArrow : type == FPDF_FORMFIELD_TEXTFIELD ? kCursorIBeam : kCursorHand);
  }
  return w ? 1 : 0;
}

DUDA_API FPDF_BOOL FORM_OnMouseWheel(FPDF_FORMHANDLE h, FPDF_PAGE page, int, const FS_POINTF* coord, int, int dy) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg || !coord) return 0;
  // A wheel over the focused list box moves its selection.
  pdf_annot* w = WidgetAt(pg, coord->x, coord->y, nullptr);
  // The list must be both under the pointer and in focus. Otherwise 0 reports the wheel as not
  // handled.
  if (!w || w != FocusedOn(f, pg) || f->focusType != FPDF_FORMFIELD_LISTBOX || dy == 0) return 0;
  return Guard([&] {
    std::vector<std::string> sel;
    auto opts = ChoiceOptions(pg->doc->ctx, w, &sel);
    if (opts.empty()) return FPDF_BOOL(0);
    // Minus 1 when nothing is selected. A value that isn't among the options gives opts.size(),
    // one past the end, which the clamp below brings back into range.
    int cur = sel.empty() ? -1 : int(std::find(opts.begin(), opts.end(), sel[0]) - opts.begin());
    // A negative dy moves down the list. With 3 options and cur 2, a step down gives 3, clamped to
    // 2. With nothing selected, either direction lands on option 0.
    int next = std::clamp(cur + (dy < 0 ? 1 : -1), 0, int(opts.size()) - 1);
    return FPDF_BOOL(SetChoice(f, pg, w, {opts[size_t(next)]}) ? 1 : 0);
  });
}

DUDA_API FPDF_BOOL FORM_OnFocus(FPDF_FORMHANDLE h, FPDF_PAGE page, int, double x, double y) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return 0;
  return Guard([&] {
    pdf_annot* w = WidgetAt(pg, x, y, nullptr);
    if (!w) {
      // A click on empty page area ends the editing.
      DropFocus(f);
      return FPDF_BOOL(0);
    }
    SetFocus(f, pg, w);
    return FPDF_BOOL(1);
  });
}

DUDA_API FPDF_BOOL FORM_OnLButtonDown(FPDF_FORMHANDLE h, FPDF_PAGE page, int modifier, double x, double y) {
  return FORM_OnFocus(h, page, modifier, x, y);
}

DUDA_API FPDF_BOOL FORM_OnLButtonUp(FPDF_FORMHANDLE h, FPDF_PAGE page, int, double x, double y) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return 0;
  return Guard([&] {
    pdf_annot* w = WidgetAt(pg, x, y, nullptr);
    // The press has set the focus, and the release acts only on that same widget. Pressing on one
    // widget and letting go over another changes nothing.
    if (!w || w != FocusedOn(f, pg)) return FPDF_BOOL(0);
    if (f->focusType == FPDF_FORMFIELD_CHECKBOX || f->focusType == FPDF_FORMFIELD_RADIOBUTTON)
      return FPDF_BOOL(Toggle(f, pg, w) ? 1 : 0);
    if (f->focusType == FPDF_FORMFIELD_LISTBOX && !ReadOnly(pg->doc->ctx, w)) {
      // The clicked line of the list, lines of equal height from the top.
      std::vector<std::string> sel;
      auto opts = ChoiceOptions(pg->doc->ctx, w, &sel);
      fz_rect r = UserRect(pg, w);
      // An empty list or a rectangle without height is left here, before either can become a
      // divisor.
      if (opts.empty() || r.y1 <= r.y0) return FPDF_BOOL(1);
      double lineH = std::min(double(r.y1 - r.y0) / double(opts.size()), 14.0);
      int line = int((r.y1 - y) / lineH);
      // A click below the last option selects nothing but is still reported as handled.
      if (line >= 0 && size_t(line) < opts.size()) SetChoice(f, pg, w, {opts[size_t(line)]});
    }
    return FPDF_BOOL(1);
  });
}

DUDA_API FPDF_BOOL FORM_OnLButtonDoubleClick(FPDF_FORMHANDLE h, FPDF_PAGE page, int, double x, double y) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return 0;
  pdf_annot* w = WidgetAt(pg, x, y, nullptr);
  if (!w || w != FocusedOn(f, pg)) return 0;
  // Selects the whole text, not just the word under the pointer.
  f->anchor = 0;
  f->caret = int(f->text.size());
  return 1;
}

DUDA_API FPDF_BOOL FORM_OnRButtonDown(FPDF_FORMHANDLE h, FPDF_PAGE page, int modifier, double x, double y) {
  return FORM_OnFocus(h, page, modifier, x, y);
}

DUDA_API FPDF_BOOL FORM_OnRButtonUp(FPDF_FORMHANDLE h, FPDF_PAGE page, int, double x, double y) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  return f && pg && WidgetAt(pg, x, y, nullptr) ? 1 : 0;
}

DUDA_API FPDF_BOOL FORM_OnKeyDown(FPDF_FORMHANDLE h, FPDF_PAGE page, int key, int modifier) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return 0;
  return Guard([&] {
    pdf_annot* w = FocusedOn(f, pg);
    if (!w) return FPDF_BOOL(0);
    int len = int(f->text.size());
    bool shift = modifier & kShift;
    // Moves the caret within 0 to len. Without shift the anchor follows and the selection ends.
    // With shift it stays: in "hello" from caret 5, two shifted steps left give caret 3 and anchor
    // 5, which selects "lo".
    auto move = [&](int to) {
      f->caret = std::clamp(to, 0, len);
      if (!shift) f->anchor = f->caret;
      return FPDF_BOOL(1);
    };
    // Up and Down change the choice. Other keys fall through, so Tab works for lists and the text
    // keys for combo boxes.
    if (f->focusType == FPDF_FORMFIELD_LISTBOX || f->focusType == FPDF_FORMFIELD_COMBOBOX) {
      if (key == kUp || key == kDown) {
        if (ReadOnly(pg->doc->ctx, w)) return FPDF_BOOL(0);
        std::vector<std::string> sel;
        auto opts = ChoiceOptions(pg->doc->ctx, w, &sel);
        if (opts.empty()) return FPDF_BOOL(0);
        int cur = sel.empty() ? -1 : int(std::find(opts.begin(), opts.end(), sel[0]) - opts.begin());
        // The same clamped step as for the wheel, so the ends of the list don't wrap.
        int next = std::clamp(cur + (key == kDown ? 1 : -1), 0, int(opts.size()) - 1);
        return FPDF_BOOL(SetChoice(f, pg, w, {opts[size_t(next)]}) ? 1 : 0);
      }
    }
    if (key == kTab) {
      // Focus moves to the next (previous with shift) widget of the page.
      pdf_annot* next = NeighbourWidget(pg, w, shift);
      if (!next) return FPDF_BOOL(0);
      SetFocus(f, pg, next);
      return FPDF_BOOL(1);
    }
    // Past this point only fields with editable text remain.
    if (f->focusType != FPDF_FORMFIELD_TEXTFIELD && f->focusType != FPDF_FORMFIELD_COMBOBOX) return FPDF_BOOL(0);
    switch (key) {
      case kLeft: return move(f->caret - 1);
      case kRight: return move(f->caret + 1);
      case kHome: return move(0);
      case kEnd: return move(len);
      case kDelete: {
        pdf_annot* e = nullptr;
        if (!Editable(f, pg, &e)) return FPDF_BOOL(0);
        // With nothing selected, the character after the caret is selected first and then replaced
        // by nothing. In "abcd" with caret 1, the anchor becomes 2 and the result is "acd". At the
        // end of the text there is nothing to delete, but the key still counts as handled.
        if (f->caret == f->anchor) {
          if (f->caret >= len) return FPDF_BOOL(1);
          f->anchor = f->caret + 1;
        }
        return FPDF_BOOL(Insert(f, pg, e, u"") ? 1 : 0);
      }
      default: break;
    }
    if (modifier & kControl) {
      // Virtual key codes of letters equal their ASCII capitals.
      if (key == 'A') return FORM_SelectAllText(h, page);
      if (key == 'Z') return FORM_Undo(h, page);
      if (key == 'Y') return FORM_Redo(h, page);
    }
    return FPDF_BOOL(0);
  });
}

DUDA_API FPDF_BOOL FORM_OnKeyUp(FPDF_FORMHANDLE h, FPDF_PAGE page, int, int) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  return f && pg && FocusedOn(f, pg) ? 1 : 0;
}

DUDA_API FPDF_BOOL FORM_OnChar(FPDF_FORMHANDLE h, FPDF_PAGE page, int ch, int modifier) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return 0;
  return Guard([&] {
    pdf_annot* w = FocusedOn(f, pg);
    if (!w) return FPDF_BOOL(0);
    // Tested before Editable, which refuses these two types.
    if ((f->focusType == FPDF_FORMFIELD_CHECKBOX || f->focusType == FPDF_FORMFIELD_RADIOBUTTON) && ch == ' ')
      return FPDF_BOOL(Toggle(f, pg, w) ? 1 : 0);
    pdf_annot* e = nullptr;
    if (!Editable(f, pg, &e)) return FPDF_BOOL(0);
    // Control combinations are handled in FORM_OnKeyDown and mustn't also enter a character.
    if (modifier & kControl) return FPDF_BOOL(0);
    // Backspace is handled as a character here, while Delete comes through FORM_OnKeyDown. It
    // selects the character before the caret and then deletes the selection.
    if (ch == kBack) {
      if (f->caret == f->anchor) {
        if (f->caret == 0) return FPDF_BOOL(1);
        f->anchor = f->caret - 1;
      }
      return FPDF_BOOL(Insert(f, pg, e, u"") ? 1 : 0);
    }
    if (ch == kReturn) {
      volatile int multi = 0;
      fz_try(pg->doc->ctx) {
        multi = pdf_field_flags(pg->doc->ctx, pdf_annot_obj(pg->doc->ctx, e)) & PDF_TX_FIELD_IS_MULTILINE;
      }
      fz_catch(pg->doc->ctx) { multi = 0; }
      // Outside multi-line text fields, Return is taken as handled but adds nothing.
      if (!multi || f->focusType != FPDF_FORMFIELD_TEXTFIELD) return FPDF_BOOL(1);
      return FPDF_BOOL(Insert(f, pg, e, u"\n") ? 1 : 0);
    }
    // Control characters are refused, as are codes that don't fit in one UTF-16 unit.
    if (ch < 0x20 || ch == 0x7F || ch > 0xFFFF) return FPDF_BOOL(0);
    return FPDF_BOOL(Insert(f, pg, e, std::u16string(1, char16_t(ch))) ? 1 : 0);
  });
}

namespace duda {
// Guards the copy for the two text getters below. A failure is reported as length 0.
static unsigned long TextOut(const std::u16string& s, void* buffer, unsigned long buflen) {
  try {
    return PutUtf16Bytes(s, buffer, buflen);
  } catch (...) {
    return 0;
  }
}
}  // namespace duda

DUDA_API unsigned long FORM_GetFocusedText(FPDF_FORMHANDLE h, FPDF_PAGE page, void* buffer, unsigned long buflen) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg || !FocusedOn(f, pg)) return 0;
  return TextOut(f->text, buffer, buflen);
}

DUDA_API unsigned long FORM_GetSelectedText(FPDF_FORMHANDLE h, FPDF_PAGE page, void* buffer, unsigned long buflen) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg || !FocusedOn(f, pg)) return 0;
  int a = std::min(f->caret, f->anchor), b = std::max(f->caret, f->anchor);
  try {
    return TextOut(f->text.substr(size_t(a), size_t(b - a)), buffer, buflen);
  } catch (...) {
    return 0;
  }
}

DUDA_API void FORM_ReplaceSelection(FPDF_FORMHANDLE h, FPDF_PAGE page, FPDF_WIDESTRING text) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return;
  Guard([&] {
    pdf_annot* e = nullptr;
    if (!Editable(f, pg, &e)) return FPDF_BOOL(0);
    std::u16string ins;
    // Text ends at its first zero unit. A null pointer gives an empty string, which deletes the
    // selection.
    for (size_t i = 0; text && text[i]; ++i) ins.push_back(char16_t(text[i]));
    return FPDF_BOOL(Insert(f, pg, e, ins) ? 1 : 0);
  });
}

DUDA_API FPDF_BOOL FORM_SelectAllText(FPDF_FORMHANDLE h, FPDF_PAGE page) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg || !FocusedOn(f, pg)) return 0;
  if (f->focusType != FPDF_FORMFIELD_TEXTFIELD && f->focusType != FPDF_FORMFIELD_COMBOBOX) return 0;
  f->anchor = 0;
  f->caret = int(f->text.size());
  return 1;
}

DUDA_API FPDF_BOOL FORM_CanUndo(FPDF_FORMHANDLE h, FPDF_PAGE page) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  return f && pg && FocusedOn(f, pg) && !f->undo.empty() ? 1 : 0;
}

DUDA_API FPDF_BOOL FORM_CanRedo(FPDF_FORMHANDLE h, FPDF_PAGE page) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  return f && pg && FocusedOn(f, pg) && !f->redo.empty() ? 1 : 0;
}

namespace duda {
// Undo and redo are one operation with the stacks swapped. With text "ab" and undo holding "a", an
// undo makes the text "a" and puts "ab" on redo, from where a redo brings it back.
static FPDF_BOOL Step(FPDF_FORMHANDLE h, FPDF_PAGE page, bool undo) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg) return 0;
  return Guard([&] {
    pdf_annot* e = nullptr;
    auto& from = undo ? f->undo : f->redo;
    auto& to = undo ? f->redo : f->undo;
    if (!Editable(f, pg, &e) || from.empty()) return FPDF_BOOL(0);
    to.push_back(f->text);
    f->text = from.back();
    from.pop_back();
    // Only texts are recorded, not caret positions, so the caret goes to the end.
    f->caret = f->anchor = int(f->text.size());
    return FPDF_BOOL(StoreText(f, pg, e) ? 1 : 0);
  });
}
}  // namespace duda

DUDA_API FPDF_BOOL FORM_Undo(FPDF_FORMHANDLE h, FPDF_PAGE page) { return Step(h, page, true); }
DUDA_API FPDF_BOOL FORM_Redo(FPDF_FORMHANDLE h, FPDF_PAGE page) { return Step(h, page, false); }

DUDA_API FPDF_BOOL FORM_ForceToKillFocus(FPDF_FORMHANDLE h) {
  Form* f = AsForm(h);
  if (!f || !f->focus) return 0;
  try {
    DropFocus(f);
  } catch (...) {
    return 0;
  }
  return 1;
}

// Annotation handles are not part of this engine's interface.
DUDA_API FPDF_BOOL FORM_GetFocusedAnnot(FPDF_FORMHANDLE, int* pageIndex, FPDF_ANNOTATION* annot) {
  // The outputs are set to "none" even though the call fails, so the caller doesn't read stale
  // values.
  if (pageIndex) *pageIndex = -1;
  if (annot) *annot = nullptr;
  return 0;
}
DUDA_API FPDF_BOOL FORM_SetFocusedAnnot(FPDF_FORMHANDLE, FPDF_ANNOTATION) { return 0; }

// Returns the field type, or -1 when there is no widget or its type can't be read. The form handle
// isn't used.
DUDA_API int FPDFPage_HasFormFieldAtPoint(FPDF_FORMHANDLE h, FPDF_PAGE page, double x, double y) {
  Page* pg = AsPage(page);
  if (!pg) return -1;
  (void)h;
  pdf_annot* w = WidgetAt(pg, x, y, nullptr);
  if (!w) return -1;
  volatile int type = -1;
  fz_try(pg->doc->ctx) { type = FieldTypeOf(pg->doc->ctx, w); }
  fz_catch(pg->doc->ctx) { return -1; }
  return type;
}

DUDA_API int FPDFPage_FormFieldZOrderAtPoint(FPDF_FORMHANDLE h, FPDF_PAGE page, double x, double y) {
  Page* pg = AsPage(page);
  if (!pg || !h) return -1;
  // Stays -1 if WidgetAt fails, since it writes the order only on success.
  int z = -1;
  WidgetAt(pg, x, y, &z);
  return z;
}

DUDA_API void FPDF_SetFormFieldHighlightColor(FPDF_FORMHANDLE h, int fieldType, unsigned long color) {
  Form* f = AsForm(h);
  if (!f || fieldType < 0 || fieldType > 7) return;
  for (int t = 1; t < 8; ++t) {
    // Type 0 sets all seven slots, any other type just its own.
    if (fieldType != 0 && t != fieldType) continue;
    f->highlightRgb[t] = static_cast<unsigned int>(color & 0xFFFFFF);
    f->colourSet[t] = true;
  }
  f->highlightOn = true;
}

DUDA_API void FPDF_SetFormFieldHighlightAlpha(FPDF_FORMHANDLE h, unsigned char alpha) {
  Form* f = AsForm(h);
  if (!f) return;
  f->alpha = alpha;
}

DUDA_API void FPDF_RemoveFormFieldHighlight(FPDF_FORMHANDLE h) {
  Form* f = AsForm(h);
  if (!f) return;
  // Alpha is kept, so setting a colour again brings the highlight back with the old strength.
  f->highlightOn = false;
  for (bool& b : f->colourSet) b = false;
}

// Draws the page's widgets (their highlight first, except when printing).
DUDA_API void FPDF_FFLDraw(FPDF_FORMHANDLE h, FPDF_BITMAP bitmap, FPDF_PAGE page, int startX, int startY, int sizeX,
                           int sizeY, int rotate, int flags) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  Bitmap* bm = reinterpret_cast<Bitmap*>(bitmap);
  if (!f || !pg || !bm || sizeX <= 0 || sizeY <= 0) return;
  unsigned int table[8] = {};
  // Alpha starts at 0, so no highlight appears until the host has set both a colour and an alpha.
  bool highlight = f->highlightOn && f->alpha && !(flags & FPDF_PRINTING);
  for (int t = 1; t < 8 && highlight; ++t)
    if (f->colourSet[t]) table[t] = (unsigned(f->alpha) << 24) | f->highlightRgb[t];
  RenderParts(pg, bm, FitMatrix(pg->bounds, startX, startY, sizeX, sizeY, rotate), flags, 4,
              highlight ? table : nullptr);
}

DUDA_API FPDF_BOOL FORM_SetIndexSelected(FPDF_FORMHANDLE h, FPDF_PAGE page, int index, FPDF_BOOL selected) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg || index < 0) return 0;
  return Guard([&] {
    pdf_annot* w = FocusedOn(f, pg);
    if (!w || (f->focusType != FPDF_FORMFIELD_LISTBOX && f->focusType != FPDF_FORMFIELD_COMBOBOX) ||
        ReadOnly(pg->doc->ctx, w))
      return FPDF_BOOL(0);
    std::vector<std::string> sel;
    auto opts = ChoiceOptions(pg->doc->ctx, w, &sel);
    if (size_t(index) >= opts.size()) return FPDF_BOOL(0);
    const std::string& v = opts[size_t(index)];
    volatile int multi = 0;
    fz_try(pg->doc->ctx) { multi = pdf_choice_widget_is_multiselect(pg->doc->ctx, w); }
    fz_catch(pg->doc->ctx) { multi = 0; }
    std::vector<std::string> next;
    if (multi) {
      for (const auto& s : sel)
        if (s != v) next.push_back(s);
      if (selected) next.push_back(v);
    } else if (selected) {
      next.push_back(v);
    }
    return FPDF_BOOL(SetChoice(f, pg, w, next) ? 1 : 0);
  });
}

DUDA_API FPDF_BOOL FORM_IsIndexSelected(FPDF_FORMHANDLE h, FPDF_PAGE page, int index) {
  Form* f = AsForm(h);
  Page* pg = AsPage(page);
  if (!f || !pg || index < 0) return 0;
  return Guard([&] {
    pdf_annot* w = FocusedOn(f, pg);
    if (!w || (f->focusType != FPDF_FORMFIELD_LISTBOX && f->focusType != FPDF_FORMFIELD_COMBOBOX)) return FPDF_BOOL(0);
    std::vector<std::string> sel;
    auto opts = ChoiceOptions(pg->doc->ctx, w, &sel);
    if (size_t(index) >= opts.size()) return FPDF_BOOL(0);
    return FPDF_BOOL(std::find(sel.begin(), sel.end(), opts[size_t(index)]) != sel.end() ? 1 : 0);
  });
}
