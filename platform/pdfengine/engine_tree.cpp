// The page tree as a document is opened: walked once, and replaced in memory
// by one flat node when it is damaged.
//
// The walk is iterative (an explicit stack, so depth costs memory, not C
// stack), visits every node once (a node met again, as in a loop, is marked
// bad), and stops after the limits' node budget. A tree is damaged when a
// node loops, a kid is no dictionary (a reference to an object that does
// not load), a /Count disagrees with the leaves below, or the budget ran
// out. A damaged tree, and a valid one nested deeper than MuPDF's page lookup
// goes (it gives up at 100 levels), is replaced by one node over the pages
// that can be reached, in order, with the attributes they inherited (resources, boxes,
// rotation) copied onto them; page objects that name a node of the tree as
// their /Parent but that no /Kids reach (a damaged array) are taken in
// beside their siblings. So every page a reader can find loads, and the page
// count is the number of pages there are.
//
// Everything here runs inside the caller's fz_try and holds no C++ object
// with a destructor; its own buffers are MuPDF allocations released in
// fz_always.
#include "engine.h"

namespace duda {

namespace {

constexpr int kInheritable = 4;
// Deeper trees are served flat: MuPDF 1.21 finds no page 100 levels down.
constexpr int kServedDepth = 64;

pdf_obj* InheritableKey(int k) {
  switch (k) {
    case 0: return PDF_NAME(Resources);
    case 1: return PDF_NAME(MediaBox);
    case 2: return PDF_NAME(CropBox);
    default: return PDF_NAME(Rotate);
  }
}

struct Frame {
  pdf_obj* node;
  int next;                        // the next kid to visit
  int total;                       // leaves found below so far
  pdf_obj* inherit[kInheritable];  // the values this node passes down (borrowed)
};

struct Walk {
  fz_context* ctx;
  pdf_obj* leaves;   // the pages, in order
  pdf_obj* parents;  // the node each page was reached from
  pdf_obj* fixups;   // page, key, value: inherited values a page lacks
  pdf_obj* seen;     // every node marked, to unmark
  Frame* stack;
  int depth, cap, deepest;
  int64_t nodes, budget;
  int broken;        // kids that are references to objects that do not load
  bool bad;
};

// A page: /Type /Page, or a node without /Kids that does not say /Pages.
bool IsLeaf(fz_context* ctx, pdf_obj* node) {
  pdf_obj* type = pdf_dict_get(ctx, node, PDF_NAME(Type));
  if (pdf_name_eq(ctx, type, PDF_NAME(Page))) return true;
  return !pdf_name_eq(ctx, type, PDF_NAME(Pages)) && !pdf_is_array(ctx, pdf_dict_get(ctx, node, PDF_NAME(Kids)));
}

void Push(Walk* w, pdf_obj* node, int parent) {
  pdf_obj* inherit[kInheritable];
  for (int k = 0; k < kInheritable; ++k) {
    pdf_obj* v = pdf_dict_get(w->ctx, node, InheritableKey(k));
    inherit[k] = v ? v : (parent >= 0 ? w->stack[parent].inherit[k] : nullptr);
  }
  if (w->depth == w->cap) {
    int ncap = w->cap ? w->cap * 2 : 64;
    w->stack = fz_realloc_array(w->ctx, w->stack, ncap, Frame);
    w->cap = ncap;
  }
  Frame* f = &w->stack[w->depth++];
  if (w->depth > w->deepest) w->deepest = w->depth;
  f->node = node;
  f->next = 0;
  f->total = 0;
  for (int k = 0; k < kInheritable; ++k) f->inherit[k] = inherit[k];
}

void AddLeaf(Walk* w, pdf_obj* leaf, Frame* parent) {
  fz_context* ctx = w->ctx;
  pdf_array_push(ctx, w->leaves, leaf);
  pdf_array_push(ctx, w->parents, parent->node);
  for (int k = 0; k < kInheritable; ++k) {
    if (!parent->inherit[k] || pdf_dict_get(ctx, leaf, InheritableKey(k))) continue;
    pdf_array_push(ctx, w->fixups, leaf);
    pdf_array_push(ctx, w->fixups, InheritableKey(k));
    pdf_array_push(ctx, w->fixups, parent->inherit[k]);
  }
  parent->total++;
}

// Visits the next kid of the top node, or closes the node when it has none
// left.
void Step(Walk* w) {
  fz_context* ctx = w->ctx;
  Frame* top = &w->stack[w->depth - 1];
  pdf_obj* kids = pdf_dict_get(ctx, top->node, PDF_NAME(Kids));
  if (top->next >= pdf_array_len(ctx, kids)) {
    if (pdf_dict_get_int(ctx, top->node, PDF_NAME(Count)) != top->total) w->bad = true;
    int total = top->total;
    if (--w->depth > 0) w->stack[w->depth - 1].total += total;
    return;
  }
  pdf_obj* kid = pdf_array_get(ctx, kids, top->next++);
  if (++w->nodes > w->budget) {
    Note("the page tree has more than %lld nodes; only the pages before are used", (long long)w->budget);
    w->bad = true;
    w->depth = 0;
    return;
  }
  if (!pdf_is_dict(ctx, kid)) {
    if (pdf_is_indirect(ctx, kid)) w->broken++;
    w->bad = true;
    return;
  }
  if (pdf_mark_obj(ctx, kid)) {
    w->bad = true;  // met again: a loop, or a page listed twice
    return;
  }
  pdf_array_push(ctx, w->seen, kid);
  if (IsLeaf(ctx, kid))
    AddLeaf(w, kid, top);
  else
    Push(w, kid, w->depth - 1);
}

// Where an orphan page goes among the leaves: after the last page of its
// parent with a lower object number, else before the first page of its
// parent, else at the end.
int OrphanSlot(fz_context* ctx, pdf_obj* leaves, pdf_obj* parents, int parentNum, int num) {
  int n = pdf_array_len(ctx, leaves), first = -1, after = -1;
  for (int i = 0; i < n; ++i) {
    if (pdf_to_num(ctx, pdf_array_get(ctx, parents, i)) != parentNum) continue;
    if (first < 0) first = i;
    if (pdf_to_num(ctx, pdf_array_get(ctx, leaves, i)) < num) after = i + 1;
  }
  return after >= 0 ? after : first >= 0 ? first : n;
}

// A page outside the tree: /Type /Page, or no /Type at all (its key
// damaged) with contents, no kids, and a node of the tree that is no page
// as its /Parent.
bool IsOrphanPage(fz_context* ctx, pdf_obj* obj, pdf_obj* parent) {
  pdf_obj* type = pdf_dict_get(ctx, obj, PDF_NAME(Type));
  if (pdf_name_eq(ctx, type, PDF_NAME(Page))) return true;
  return !type && pdf_dict_get(ctx, obj, PDF_NAME(Contents)) && !pdf_dict_get(ctx, obj, PDF_NAME(Kids)) &&
         !IsLeaf(ctx, parent);
}

// Page objects no kid reaches whose /Parent is a node of the tree (marked
// by the walk). Each load counts against the node budget.
void AdoptOrphans(Walk* w, pdf_document* pdf, pdf_obj* orphans) {
  fz_context* ctx = w->ctx;
  int len = pdf_xref_len(ctx, pdf);
  pdf_obj* ref = nullptr;
  fz_var(ref);
  fz_try(ctx) {
    for (int num = 1; num < len && w->nodes < w->budget; ++num, ++w->nodes) {
      pdf_drop_obj(ctx, ref);
      ref = pdf_new_indirect(ctx, pdf, num, pdf_get_xref_entry_no_null(ctx, pdf, num)->gen);
      pdf_obj* obj = pdf_resolve_indirect(ctx, ref);
      if (!pdf_is_dict(ctx, obj) || pdf_obj_marked(ctx, obj)) continue;
      pdf_obj* parent = pdf_dict_get(ctx, obj, PDF_NAME(Parent));
      int parentNum = pdf_to_num(ctx, parent);
      if (parentNum <= 0 || !pdf_obj_marked(ctx, parent) || !IsOrphanPage(ctx, obj, parent)) continue;
      // Insertion is linear in the pages; beyond this many, later orphans
      // go to the end.
      int slot = pdf_array_len(ctx, orphans) < 4096 ? OrphanSlot(ctx, w->leaves, w->parents, parentNum, num)
                                                     : pdf_array_len(ctx, w->leaves);
      pdf_array_insert(ctx, w->leaves, ref, slot);
      pdf_array_insert(ctx, w->parents, parent, slot);
      pdf_array_push(ctx, orphans, ref);
    }
  }
  fz_always(ctx) { pdf_drop_obj(ctx, ref); }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

// A value a page inherits through its /Parent chain, null when none or when
// the chain loops.
pdf_obj* Inherited(fz_context* ctx, pdf_obj* page, pdf_obj* key) {
  pdf_obj* volatile v = nullptr;
  fz_try(ctx) { v = pdf_dict_get_inheritable(ctx, page, key); }
  fz_catch(ctx) { v = nullptr; }
  return v;
}

// An orphan's inherited attributes, read through its /Parent chain (after
// the walk's marks are gone: the lookup uses marks of its own).
void OrphanFixups(Walk* w, pdf_obj* orphans) {
  fz_context* ctx = w->ctx;
  for (int i = 0; i < pdf_array_len(ctx, orphans); ++i) {
    pdf_obj* page = pdf_array_get(ctx, orphans, i);
    for (int k = 0; k < kInheritable; ++k) {
      if (pdf_dict_get(ctx, page, InheritableKey(k))) continue;
      pdf_obj* v = Inherited(ctx, page, InheritableKey(k));
      if (!v) continue;
      pdf_array_push(ctx, w->fixups, page);
      pdf_array_push(ctx, w->fixups, InheritableKey(k));
      pdf_array_push(ctx, w->fixups, v);
    }
  }
}

// One flat node over the leaves, their inherited attributes made their own.
void Flatten(Walk* w, pdf_obj* root) {
  fz_context* ctx = w->ctx;
  for (int i = 0; i + 2 < pdf_array_len(ctx, w->fixups); i += 3)
    pdf_dict_put(ctx, pdf_array_get(ctx, w->fixups, i), pdf_array_get(ctx, w->fixups, i + 1),
                 pdf_array_get(ctx, w->fixups, i + 2));
  int n = pdf_array_len(ctx, w->leaves);
  for (int i = 0; i < n; ++i) pdf_dict_put(ctx, pdf_array_get(ctx, w->leaves, i), PDF_NAME(Parent), root);
  pdf_dict_put(ctx, root, PDF_NAME(Kids), w->leaves);
  pdf_dict_put_int(ctx, root, PDF_NAME(Count), n);
}

void Unmark(Walk* w) {
  for (int i = 0; i < pdf_array_len(w->ctx, w->seen); ++i) pdf_unmark_obj(w->ctx, pdf_array_get(w->ctx, w->seen, i));
}

}  // namespace

void LostPages(const TreeReport& report, char* out, size_t outSize) {
  const int lost = report.claimed - report.pages;
  if (lost > 0)
    snprintf(out, outSize, "; the page tree counts %d pages, so %d %s lost", report.claimed, lost,
             lost == 1 ? "is" : "are");
  else if (outSize > 0)
    out[0] = 0;
}

TreeReport PreparePageTree(fz_context* ctx, pdf_document* pdf, int64_t budget) {
  TreeReport report;
  pdf_obj* root = pdf_dict_getp(ctx, pdf_trailer(ctx, pdf), "Root/Pages");
  if (!pdf_is_dict(ctx, root)) {
    report.damaged = report.noTree = true;
    return report;
  }
  if (IsLeaf(ctx, root)) {
    report.pages = pdf_count_pages(ctx, pdf);
    return report;
  }
  Walk w = {ctx, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, budget, 0, false};
  pdf_obj* orphans = nullptr;
  fz_var(w);
  fz_var(orphans);
  fz_var(report);
  fz_try(ctx) {
    w.leaves = pdf_new_array(ctx, pdf, 16);
    w.parents = pdf_new_array(ctx, pdf, 16);
    w.fixups = pdf_new_array(ctx, pdf, 16);
    w.seen = pdf_new_array(ctx, pdf, 16);
    orphans = pdf_new_array(ctx, pdf, 4);
    pdf_mark_obj(ctx, root);
    pdf_array_push(ctx, w.seen, root);
    Push(&w, root, -1);
    while (w.depth > 0) Step(&w);
    int claimed = pdf_dict_get_int(ctx, root, PDF_NAME(Count));
    if (w.bad) AdoptOrphans(&w, pdf, orphans);
    Unmark(&w);
    report.pages = pdf_array_len(ctx, w.leaves);
    report.damaged = w.bad;
    report.missing = w.broken > 0 || claimed > report.pages;
    // Every page is an object of its own: a larger count is no count.
    report.claimed = claimed <= pdf_xref_len(ctx, pdf) ? claimed : 0;
    if (w.bad) {
      OrphanFixups(&w, orphans);
      Flatten(&w, root);
      char lost[96];
      LostPages(report, lost, sizeof lost);
      Note("the page tree is damaged; it was rebuilt over %d pages (%d of them found outside it)%s", report.pages,
           pdf_array_len(ctx, orphans), lost);
    } else if (w.deepest > kServedDepth) {
      Flatten(&w, root);
      Log("a page tree %d levels deep is served flat", w.deepest);
    }
  }
  fz_always(ctx) {
    if (w.seen) Unmark(&w);
    fz_free(ctx, w.stack);
    pdf_drop_obj(ctx, orphans);
    pdf_drop_obj(ctx, w.seen);
    pdf_drop_obj(ctx, w.fixups);
    pdf_drop_obj(ctx, w.parents);
    pdf_drop_obj(ctx, w.leaves);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
  return report;
}

}  // namespace duda
